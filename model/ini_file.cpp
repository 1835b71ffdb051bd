/*
 * Turns settings text into sections of lines and back, with lookups and edits in between. ParseIni
 * cuts the text into lines and files each under the section header last seen; Get, Set and Remove
 * then scan those sections in document order, and ToString writes them out again. Values are held
 * unquoted in memory: ParseValue takes quotes and escapes off on reading, and FormatValue adds
 * them on writing where NeedsQuotes asks for it. Those three have to agree, or a value changes
 * each time the file is saved.
 */
#include "model/ini_file.h"

#include <algorithm>
#include <stdexcept>

#include "common/text.h"

namespace vlm {
namespace {

// Compared with substr(0, 3), which yields whatever there is of a shorter text, so neither use
// needs a length test.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value in double quotes: backslash escapes \\ \" \n \r \t \xHH; any other backslash
// stays as it is.
std::string Unquote(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\' || i + 1 >= inner.size()) {
      out += c;
      continue;
    }
    const char e = inner[i + 1];
    switch (e) {
      case '\\':
        out += '\\';
        ++i;
        break;
      case '"':
        out += '"';
        ++i;
        break;
      case 'n':
        out += '\n';
        ++i;
        break;
      case 'r':
        out += '\r';
        ++i;
        break;
      case 't':
        out += '\t';
        ++i;
        break;
      case 'x': {
        // Both digits must lie inside the text: \x1F gives 1 * 16 + 15 = 31, and i += 3 plus the
        // loop's own step passes all four characters. When a digit is missing or wrong, the
        // backslash alone is copied and the x follows as an ordinary character in the next round.
        const int hi = i + 2 < inner.size() ? HexDigit(inner[i + 2]) : -1;
        const int lo = i + 3 < inner.size() ? HexDigit(inner[i + 3]) : -1;
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 3;
        } else {
          out += c;
        }
        break;
      }
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string ParseValue(std::string_view text) {
  const std::string_view v = Trim(text);
  // The length test stops a lone quote from counting as both the opening and the closing one.
  // Unquoted values skip Unquote, so C:\temp keeps its backslash and does not gain a tab.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    return Unquote(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

// Takes an unsigned char because plain char may be signed, and UTF-8 bytes from 0x80 up would then
// be negative and pass as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool NeedsQuotes(std::string_view v) {
  // Written as "key=", which reads back as an empty value; the return also keeps front() and
  // back() off an empty view.
  if (v.empty()) return false;
  // Anything Trim() would take off must be protected by quotes.
  if (static_cast<unsigned char>(v.front()) <= 0x20 || static_cast<unsigned char>(v.back()) <= 0x20) {
    return true;
  }
  // Bare, a value such as "a" with its own quotes would lose them at the next read. A quote
  // further in does no harm, since ParseValue looks for one in front.
  if (v.front() == '"') return true;
  return std::any_of(v.begin(), v.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// Backslashes are doubled only inside quotes, matching the reader: C:\temp goes out unchanged,
// while the same text with a leading blank becomes " C:\\temp". Control characters without a
// letter of their own take two hex digits, so 0x1F is written \x1F.
std::string FormatValue(std::string_view v) {
  if (!NeedsQuotes(v)) {
    return std::string(v);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(u)) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void CheckNames(std::string_view section, std::string_view key) {
  const std::string_view k = Trim(key);
  // The size comparison refuses names with surrounding blanks, which the reader would trim away.
  // Testing for an empty name first keeps key.front() valid. An "=" would move the split: key a=b
  // with value c would read back as key a with value b=c.
  if (k.empty() || k.size() != key.size() || HasLineBreak(key) || key.find('=') != std::string_view::npos ||
      key.front() == ';' || key.front() == '#' || key.front() == '[') {
    throw std::invalid_argument("Invalid settings value name: \"" + std::string(key) + "\"");
  }
  // An empty section name passes and is written as "[]". A "]" would end the name early, as the
  // reader stops at the first one.
  if (Trim(section).size() != section.size() || HasLineBreak(section) || section.find(']') != std::string_view::npos) {
    throw std::invalid_argument("Invalid settings section name: \"" + std::string(section) + "\"");
  }
}

bool IsBlank(const IniLine& line) { return !line.isKey && Trim(line.raw).empty(); }

}  // namespace

IniDocument ParseIni(std::string_view text) {
  IniDocument doc;
  // One byte-order mark at the start is the file's, not its text's.
  if (text.substr(0, 3) == kByteOrderMark) text.remove_prefix(3);
  // Points into doc.FSections, whose push_back may move the sections, so it is set anew after each
  // one added.
  IniSection* current = nullptr;
  while (!text.empty()) {
    // The last line may lack its LF; npos then makes substr take the rest. A final LF adds no
    // blank line, because the loop ends once the text is used up.
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Every CR before the line end goes: a stray one kept in a verbatim line would come
    // back one fewer at every read of the written file.
    while (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }

    const std::string_view t = Trim(line);
    // A "[" without a "]" is no header and falls through: "[a=b" becomes a key line with the key
    // "[a".
    if (!t.empty() && t.front() == '[') {
      const auto close = t.find(']');
      if (close != std::string_view::npos) {
        IniSection section;
        section.name = std::string(Trim(t.substr(1, close - 1)));
        doc.FSections.push_back(std::move(section));
        current = &doc.FSections.back();
        continue;
      }
    }
    // Lines ahead of the first header get a section with header false, which the lookups skip and
    // ToString writes without a "[...]" line.
    if (current == nullptr) {
      IniSection preamble;
      preamble.header = false;
      doc.FSections.push_back(std::move(preamble));
      current = &doc.FSections.back();
    }
    IniLine entry;
    const auto eq = t.find('=');
    const bool comment = !t.empty() && (t.front() == ';' || t.front() == '#');
    // The split is at the first "=", so a=b=c gives key a and value b=c. A line like "=x" has no
    // name and stays verbatim.
    if (!comment && eq != std::string_view::npos && !Trim(t.substr(0, eq)).empty()) {
      entry.isKey = true;
      entry.key = std::string(Trim(t.substr(0, eq)));
      entry.value = ParseValue(t.substr(eq + 1));
    } else {
      // Stores the line rather than its trimmed form, so that the indentation of comments
      // survives.
      entry.raw = std::string(line);
    }
    current->lines.push_back(std::move(entry));
  }
  return doc;
}

// The pointer is good until FSections grows. The lines before the first header are not matched
// even by an empty name.
IniSection* IniDocument::FindSection(std::string_view name) {
  for (auto& s : FSections) {
    if (s.header && SameTextASCII(s.name, name)) return &s;
  }
  return nullptr;
}

const IniSection* IniDocument::FindSection(std::string_view name) const {
  for (const auto& s : FSections) {
    if (s.header && SameTextASCII(s.name, name)) return &s;
  }
  return nullptr;
}

// Sections repeated under one name are searched in turn: if the first lacks the key, a later one
// can still supply it. A key with an empty value gives an empty string, not nullopt, so Has()
// reports it as present.
std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  for (const auto& s : FSections) {
    if (!s.header || !SameTextASCII(s.name, section)) continue;
    for (const auto& line : s.lines) {
      if (line.isKey && SameTextASCII(line.key, key)) return line.value;
    }
  }
  return std::nullopt;
}

bool IniDocument::Has(std::string_view section, std::string_view key) const { return Get(section, key).has_value(); }

void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Checked before anything changes, so a refused name leaves the document as it was.
  CheckNames(section, key);
  bool found = false;
  for (auto& s : FSections) {
    if (!s.header || !SameTextASCII(s.name, section)) continue;
    auto& lines = s.lines;
    // Duplicates go across all sections of that name: with x=1 and x=2, setting 3 leaves a single
    // x=3 in the first place. The key keeps the spelling it has in the file. erase() returns the
    // following line, hence no step forward in that branch.
    for (auto it = lines.begin(); it != lines.end();) {
      if (!it->isKey || !SameTextASCII(it->key, key)) {
        ++it;
      } else if (!found) {
        it->value = std::string(value);
        found = true;
        ++it;
      } else {
        it = lines.erase(it);
      }
    }
  }
  if (found) return;

  IniSection* target = FindSection(section);
  if (target == nullptr) {
    // A default IniLine is a blank line, set between the old last section and the new one unless a
    // blank is already there or that section has no lines.
    if (!FSections.empty() && !FSections.back().lines.empty() && !IsBlank(FSections.back().lines.back())) {
      FSections.back().lines.push_back(IniLine{});
    }
    IniSection created;
    created.name = std::string(section);
    FSections.push_back(std::move(created));
    target = &FSections.back();
  }
  // New keys go after the last non-blank line, so blank lines separating the
  // sections stay at the end of the section.
  auto& lines = target->lines;
  auto pos = lines.end();
  while (pos != lines.begin() && IsBlank(*std::prev(pos))) --pos;
  IniLine entry;
  entry.isKey = true;
  entry.key = std::string(key);
  entry.value = std::string(value);
  lines.insert(pos, std::move(entry));
}

// Comments and the header stay, even when the section loses its last key. Names are not checked
// here; one the file could not carry matches nothing.
bool IniDocument::Remove(std::string_view section, std::string_view key) {
  bool removed = false;
  for (auto& s : FSections) {
    if (!s.header || !SameTextASCII(s.name, section)) continue;
    const auto before = s.lines.size();
    std::erase_if(s.lines, [&](const IniLine& l) { return l.isKey && SameTextASCII(l.key, key); });
    removed = removed || s.lines.size() != before;
  }
  return removed;
}

std::string IniDocument::ToString() const {
  std::string out;
  for (const auto& s : FSections) {
    if (s.header) {
      out += '[';
      out += s.name;
      out += "]\n";
    }
    // Key lines are rebuilt, so "a = 1" comes out as "a=1"; the other lines are written as they
    // were read.
    for (const auto& line : s.lines) {
      if (line.isKey) {
        out += line.key;
        out += '=';
        out += FormatValue(line.value);
      } else {
        out += line.raw;
      }
      out += '\n';
    }
  }
  // Text that itself begins with a byte-order mark gets one in front, which the reader
  // takes off again; otherwise every save would lose one.
  if (std::string_view(out).substr(0, 3) == kByteOrderMark) out.insert(0, kByteOrderMark);
  return out;
}

}  // namespace vlm
