#include "model/ini_file.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace vlm {
namespace {

using namespace std::string_literals;

TEST(IniFile, ReadsTolerantly) {
  const IniDocument doc = ParseIni(
      "\xEF\xBB\xBF; leading comment\r\n"
      "orphan=before any section\r\n"
      "[ VLMServiceV2 ]  \r\n"
      "  Port =  8200  \r\n"
      "# hash comment\r\n"
      "junk line without equals\r\n"
      "=no key\r\n"
      "Quoted=\"  two\\tparts\\n \"\r\n"
      "port=9999\r\n"
      "Empty=\n"
      "[Other]\n"
      "Port=1\n"
      "[vlmservicev2]\n"
      "Later=x");
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Port", "8200"},               // blanks around name and value, CR LF
      {"PORT", "8200"},               // names without regard to case; first occurrence counts
      {"Quoted", "  two\tparts\n "},  // quoted value with escapes keeps its blanks
      {"Empty", ""},
      {"Later", "x"},  // repeated section, last line without line end
      {"hash comment", std::nullopt},
      {"junk line without equals", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(doc.Get("VLMServiceV2", key), expected) << key;
  }
  EXPECT_EQ(doc.Get("Other", "Port"), "1");
  EXPECT_FALSE(doc.Has("Missing", "Port"));
}

TEST(IniFile, WriteKeepsWhatItDoesNotTouch) {
  const std::string text =
      "; managed by the installer\n"
      "[VLMServiceV2]\n"
      "Port=8100\n"
      "Custom=keep me\n"
      "\n"
      "[Foreign]\n"
      "# note\n"
      "a=1\n";
  IniDocument doc = ParseIni(text);
  EXPECT_EQ(doc.ToString(), text);  // an untouched document is written back unchanged

  doc.Set("VLMServiceV2", "port", "8200");  // existing key keeps its place and spelling
  doc.Set("VLMServiceV2", "MaxSessions", "5");
  doc.Set("New", "b", "2");
  EXPECT_EQ(doc.ToString(),
            "; managed by the installer\n"
            "[VLMServiceV2]\n"
            "Port=8200\n"
            "Custom=keep me\n"
            "MaxSessions=5\n"
            "\n"
            "[Foreign]\n"
            "# note\n"
            "a=1\n"
            "\n"
            "[New]\n"
            "b=2\n");

  EXPECT_TRUE(doc.Remove("VLMSERVICEV2", "custom"));
  EXPECT_FALSE(doc.Remove("VLMServiceV2", "custom"));
  EXPECT_FALSE(ParseIni(doc.ToString()).Has("VLMServiceV2", "Custom"));
}

TEST(IniFile, SetReplacesDuplicates) {
  IniDocument doc = ParseIni("[S]\nk=1\n[T]\n[s]\nK=2\n");
  doc.Set("S", "k", "3");
  EXPECT_EQ(doc.ToString(), "[S]\nk=3\n[T]\n[s]\n");
}

TEST(IniFile, ValuesSurviveWriteAndRead) {
  const std::string values[] = {"",
                                "plain",
                                "  leading and trailing  ",
                                "line one\r\nline two",
                                "\"quoted\"",
                                "\"",
                                "back\\slash \\n not an escape",
                                "a=b; c # d [e]",
                                "nul\0byte\x01\x7f"s,
                                "Grüße €"};
  for (const auto& value : values) {
    IniDocument doc;
    doc.Set("S", "Key", value);
    const IniDocument back = ParseIni(doc.ToString());
    EXPECT_EQ(back.Get("S", "Key"), value);
    EXPECT_EQ(back.Sections().size(), 1u);
  }
}

// Inputs the fuzz target of the reader found: stray CRs before a line end must not
// change the document again at every save.
TEST(IniFile, StrayCarriageReturnsAndByteOrderMarksAreStableAcrossSaves) {
  for (const std::string& text :
       {"\r\r\r"s, "; note\r\r\r\n[S]\r\r\nk=v\r\r\r\n"s, "junk\r\r\n\r\n"s,
        "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF; note\r\n[S]\r\nk=v\n"s, " \xEF\xBB\xBF\0k=v\n"s}) {
    const std::string once = ParseIni(text).ToString();
    EXPECT_EQ(ParseIni(once).ToString(), once) << testing::PrintToString(text);
  }
  EXPECT_EQ(ParseIni("[S]\r\r\nk=v\r\r\n").Get("S", "k"), "v");
}

TEST(IniFile, RejectsNamesTheFileCannotCarry) {
  IniDocument doc;
  for (const std::string_view key : {"", " Port", "a=b", "a\nb", ";x", "#x", "[x"}) {
    EXPECT_THROW(doc.Set("S", key, "1"), std::invalid_argument) << key;
  }
  EXPECT_THROW(doc.Set("a]b", "k", "1"), std::invalid_argument);
  EXPECT_THROW(doc.Set("a\nb", "k", "1"), std::invalid_argument);
  EXPECT_TRUE(doc.Sections().empty());
}

// Random bytes drawn mostly from the characters the syntax cares about: parsing never
// fails, and writing then reading again gives the same document.
TEST(IniFile, JunkParsesAndWritesStably) {
  std::mt19937 rng(12345);
  const std::string alphabet = "[]=;#\"\\ \t\r\nabcK1x\xEF\xBB\xBF\xC3\0"s;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 200);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = len(rng); i > 0; --i) text += alphabet[pick(rng)];
    const std::string once = ParseIni(text).ToString();
    const std::string twice = ParseIni(once).ToString();
    ASSERT_EQ(ParseIni(twice).ToString(), twice) << "input: " << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vlm
