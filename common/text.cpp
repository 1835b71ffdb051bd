/*
 * Converts text between UTF-8 and UTF-16 and gives the ASCII-only case, compare, trim and cut
 * helpers. DecodeUtf8 does the UTF-8 reading for Utf8ToUtf16 and CutOutsideText, which step
 * through a text by the position it advances; AppendUtf8 does the writing for Utf16ToUtf8.
 * Malformed input does not stop a conversion, since each decoding step moves on by at least one
 * byte.
 */
#include "common/text.h"

namespace vlm {

char32_t DecodeUtf8(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = s[pos];
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // A sequence cut off by the end of the text costs one byte at a time: a final E2 82 gives two
  // U+FFFD.
  if (n - pos < len) {
    ++pos;
    return kReplacementChar;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned char t = s[pos + i];
    if ((t & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for every input, as no sequence gives more units than it has bytes.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = DecodeUtf8(text, pos);
    if (cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600, whose upper bits give D83D and whose lower ten bits give DE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, u);  // an unpaired surrogate becomes U+FFFD
    }
  }
  return out;
}

std::string LowerCaseASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperCaseASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

int CompareTextASCII(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that bytes of 0x80 and above sort after ASCII whatever the sign of
    // char.
    const auto x = static_cast<unsigned char>(LowerASCII(a[i]));
    const auto y = static_cast<unsigned char>(LowerASCII(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // With an equal beginning the shorter text sorts first: "Ab" comes before "abc".
  return a.size() < b.size() ? -1 : 1;
}

bool SameTextASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextASCII(a, b) == 0;
}

static bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The trim functions return views into the caller's text, which has to outlive them.
std::string_view TrimLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsTrimmed(text[i])) ++i;
  return text.substr(i);
}

std::string_view TrimRight(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && IsTrimmed(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string CutOutsideText(std::string_view text, std::size_t maxChars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < maxChars) {
    DecodeUtf8(text, pos);
    ++chars;
  }
  // A text of exactly maxChars code points comes back unmarked. With a limit of 3, "abcde" becomes
  // "abc...[cut, 5 bytes]".
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "...[cut, ";
  out += std::to_string(text.size());
  out += " bytes]";
  return out;
}

}  // namespace vlm
