/*
 * Converts between the texts of the command line or a table and the values of record fields. The
 * parsers throw EUsage, with aWhat naming the option or field at fault, so a caller receives
 * either a usable value or a message for the user. The templates in the header choose among these
 * functions by field type.
 */
#include "console/cli/record_text.h"

#include <fmt/format.h>

#include <charconv>

namespace vlm::cli {

std::string DateTimeText(TDateTime aValue) {
  if (aValue == 0 || aValue <= kMinDateTime) return std::string();
  const DateTimeParts parts = DecodeDateTime(aValue);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.year, parts.month, parts.day, parts.hour,
                     parts.minute, parts.second);
}

bool ParseBoolean(std::string_view aText, std::string_view aWhat) {
  const std::string lower = LowerCaseASCII(aText);
  if (lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "0") return false;
  throw EUsage(fmt::format("{} is true or false, not {}", aWhat, aText));
}

int64_t ParseInteger(std::string_view aText, std::string_view aWhat, int64_t aMin, int64_t aMax) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  // from_chars stops at the first character that does not fit, so the end is compared too: "80a"
  // yields 80 but is refused. A leading space or "+" is refused as well, and a number too large
  // for int64_t sets the error.
  if (aText.empty() || error != std::errc() || end != aText.data() + aText.size() || value < aMin || value > aMax) {
    throw EUsage(fmt::format("{} is a whole number from {} to {}, not {}", aWhat, aMin, aMax, aText));
  }
  return value;
}

TDateTime ParseDateTime(std::string_view aText, std::string_view aWhat) {
  const std::optional<TDateTime> value = ParseISO8601ToLocal(aText);
  if (!value) throw EUsage(fmt::format("{} is a date and time like 2024-03-05T14:07:00, not {}", aWhat, aText));
  return *value;
}

std::string JoinNames(const std::vector<std::string>& aNames) {
  std::string text;
  for (const std::string& name : aNames) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool IsSecretField(std::string_view aName) { return aName == "MD5Password" || aName == "ClearPassword"; }

std::vector<std::pair<std::string, std::string>> Assignments(const std::vector<std::string>& aWords) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const std::string& word : aWords) {
    const auto equals = word.find('=');
    // "Name=a=b" gives Name and "a=b", and "Name=" gives an empty value; "=x" has no field name
    // and is refused.
    if (equals == std::string::npos || equals == 0) throw EUsage("expected FIELD=VALUE, not " + word);
    result.emplace_back(word.substr(0, equals), word.substr(equals + 1));
  }
  return result;
}

}  // namespace vlm::cli
