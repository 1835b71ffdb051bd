/*
 * Checks the digests and encodings against published vectors and the random identifiers against
 * their formats. Password hashes are compared with MD5 of the text they should reduce to, which
 * ties the two functions together.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/random.h"

namespace vlm {
namespace {

TEST(Hash, MD5Vectors) {
  EXPECT_EQ(MD5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(MD5Hex("abc"), "90DAD17FCFF9DC007EECF3757E79146E");
  EXPECT_EQ(MD5Hex("The quick brown fox jumps over the lazy dog"), "9E107D9D372BB6826BD81D3542A419D6");
}

TEST(Hash, PasswordHash) {
  EXPECT_EQ(PasswordHash(""), "");  // no password: no hash
  EXPECT_EQ(PasswordHash("abc"), "90DAD17FCFF9DC007EECF3757E79146E");
  // Each UTF-16 unit of 128 and above counts as '?': a character outside the basic
  // plane is two units.
  EXPECT_EQ(PasswordHash("p\xC3\xA4sswort"), PasswordHash("p?sswort"));
  // The literal is split because a hex escape takes in every hex digit that follows; joined, the 1
  // would become part of the last escape.
  EXPECT_EQ(PasswordHash("\xE2\x82\xAC"
                         "1"),
            MD5Hex("?1"));
  EXPECT_EQ(PasswordHash("a\xF0\x9F\x98\x80"), MD5Hex("a??"));
  EXPECT_NE(PasswordHash("Secret"), PasswordHash("secret"));
}

TEST(Hash, Base64) {
  const struct {
    const char* bytes;
    const char* text;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64Encode(v.bytes), v.text);
    EXPECT_EQ(Base64Decode(v.text), std::string(v.bytes));
  }
  // The 24 bits split into 63, 48, 3 and 62, which are "/", "w", "D" and "+".
  const std::string binary("\xFF\x00\xFE", 3);
  EXPECT_EQ(Base64Encode(binary), "/wD+");
  EXPECT_EQ(Base64Decode("/wD+"), binary);
  // Decoding is strict: padding must be complete and stand at the end, and spaces are refused.
  // "Zh==" and "Zm9=" fail because the bits that padding discards are not zero, so a byte sequence
  // has just one accepted text.
  for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "Zh==", "Zm9=", "Z=g="})
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

TEST(Random, IdentifierFormats) {
  const std::regex guid("^[0-9A-F]{32}$");
  const std::regex session("^[0-9a-f]{32}$");
  // Both kinds go into one set, so a repeat within or between them makes it smaller than 200.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string g = NewGUID();
    const std::string s = NewSessionID();
    EXPECT_TRUE(std::regex_match(g, guid)) << g;
    EXPECT_TRUE(std::regex_match(s, session)) << s;
    seen.insert(g);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(SecureRandomBytes(0), "");
  EXPECT_EQ(SecureRandomBytes(1000).size(), 1000u);
}

}  // namespace
}  // namespace vlm
