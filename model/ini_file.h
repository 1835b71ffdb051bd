// INI documents: sections of key=value lines, read tolerantly and written back with
// everything the program does not touch (unknown sections, keys, comments, order) kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// One line of a section. Key lines carry a key and its (unquoted) value; every other
// line (blank, comment, text without "=") is kept verbatim in `raw`.
struct IniLine {
  bool isKey = false;
  std::string key;
  std::string value;
  std::string raw;
};

struct IniSection {
  std::string name;
  bool header = true;  // false only for the lines before the first section header
  std::vector<IniLine> lines;
};

// Section and key names compare without regard to ASCII letter case; the first
// occurrence of a key in the first matching section is the one that counts.
class IniDocument {
 public:
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  bool Has(std::string_view section, std::string_view key) const;

  // Replaces the first occurrence (later duplicates are removed) or appends the key to
  // the section, creating the section at the end of the document when missing.
  // Throws std::invalid_argument for a section or key name the file could not carry
  // (empty key, line breaks, "=" in a key, "]" in a section name, a leading comment sign).
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // Removes every occurrence of the key from the matching sections; true when one existed.
  bool Remove(std::string_view section, std::string_view key);

  // The text of the document, lines ending in LF. Values that would not survive a
  // read as they stand (surrounding blanks, control characters, a leading quote) are
  // written in double quotes with backslash escapes.
  std::string ToString() const;

  const std::vector<IniSection>& Sections() const { return FSections; }

 private:
  friend IniDocument ParseIni(std::string_view text);

  IniSection* FindSection(std::string_view name);
  const IniSection* FindSection(std::string_view name) const;

  std::vector<IniSection> FSections;
};

// Reads any text without failing: CR LF or LF line ends, a UTF-8 byte-order mark,
// comments starting with ";" or "#", blanks around names and values. Lines that are
// neither headers nor key=value pairs are kept as they are.
IniDocument ParseIni(std::string_view text);

}  // namespace vlm
