// Text helpers. Texts are UTF-8 std::string everywhere; UTF-16 code units are made
// only where a format needs them. Decoding is lenient: each invalid UTF-8 sequence
// and each unpaired surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlm {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at text[pos] and advances pos past it (by one byte for an
// invalid sequence, which yields U+FFFD). pos must be below text.size().
char32_t DecodeUtf8(std::string_view text, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// ASCII-only case handling (names compare without regard to ASCII letter case).
inline constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline constexpr char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
std::string LowerCaseASCII(std::string_view text);
std::string UpperCaseASCII(std::string_view text);
bool SameTextASCII(std::string_view a, std::string_view b);
int CompareTextASCII(std::string_view a, std::string_view b);  // <0, 0, >0

// Removes spaces and control characters (bytes <= 0x20) at either end.
std::string_view Trim(std::string_view text);
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);

// Text that comes from outside (a caller's user name, a file name, a message) cut to at
// most maxChars code points before it goes into a log line or a stored message. A cut
// text ends in "...[cut, N bytes]" with the original length in bytes, so a reader knows
// that it was cut and by how much. Never splits a UTF-8 sequence.
inline constexpr std::size_t kOutsideTextLimit = 256;
std::string CutOutsideText(std::string_view text, std::size_t maxChars = kOutsideTextLimit);

}  // namespace vlm
