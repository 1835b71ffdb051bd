/*
 * Covers conversion between UTF-8 and UTF-16 and the ASCII-only text helpers. Invalid input in
 * either direction turns into U+FFFD instead of an error, so bad text converts but does not come
 * back unchanged. The case helpers leave bytes outside ASCII as they are.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(Text, Utf8ToUtf16) {
  // The four-byte character becomes the surrogate pair D83D DE00. The extra parentheses keep the
  // macro from splitting its arguments at the commas in the braces.
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf8ToUtf16(""), u"");
  // Every invalid sequence becomes U+FFFD, byte by byte; the text after it survives.
  const struct {
    const char* name;
    std::string in;
    std::u16string out;
  } invalid[] = {
      {"stray continuation", "\x80x", u"\xFFFDx"},
      {"invalid lead byte", "\xFF", u"\xFFFD"},
      {"truncated at end", "a\xE2\x82", u"a\xFFFD\xFFFD"},
      {"truncated before ASCII", "\xE2\x82z", u"\xFFFD\xFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
  };
  for (const auto& c : invalid) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.name;
}

TEST(Text, Utf16ToUtf8) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  // EF BF BD is U+FFFD in UTF-8; a surrogate without its partner has no valid encoding.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D}), "\xEF\xBF\xBD");         // lone high surrogate
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDE00, u'x'}), "\xEF\xBF\xBDx");  // lone low surrogate
}

TEST(Text, CaseAndTrim) {
  EXPECT_TRUE(SameTextASCII("Admin", "aDMIN"));
  EXPECT_FALSE(SameTextASCII("Admin", "Admins"));
  // The second bytes, 89 and A9, differ by 0x20 just as ASCII cases do, so folding bytes without
  // checking their range would make these equal.
  EXPECT_FALSE(SameTextASCII("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  // After folding, c sorts before d; compared as raw bytes, the lower-case a would sort after A
  // and reverse the result.
  EXPECT_LT(CompareTextASCII("abc", "ABD"), 0);
  EXPECT_GT(CompareTextASCII("b", "A"), 0);
  // Where one text is the beginning of the other, the shorter sorts first.
  EXPECT_LT(CompareTextASCII("ab", "AbC"), 0);
  EXPECT_EQ(LowerCaseASCII("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(UpperCaseASCII("MiXeD"), "MIXED");
  EXPECT_EQ(Trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimLeft("  x "), "x ");
  EXPECT_EQ(TrimRight("  x "), "  x");
  EXPECT_EQ(Trim("   "), "");
}

}  // namespace
}  // namespace vlm
