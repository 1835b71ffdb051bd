// Records of the model as rows of text, and records changed by "FIELD=VALUE" words, both
// by the records' descriptions: the column and field names are the record's field names.
#pragma once

#include "common/datetime.h"
#include "common/text.h"
#include "model/fields.h"
#include "model/records.h"

#include <boost/describe/enum_from_string.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vlm::cli {

// A command line that cannot be run as written: vlmctl says why, shows the short usage
// and ends with exit code 2.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rows of texts under a header.
struct TTable {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
};

// "2024-03-05 14:07:09" (the time as the record holds it); empty for "no time" (0, or
// the earliest time there is).
std::string DateTimeText(TDateTime aValue);
// True / false for "true", "yes", "1" / "false", "no", "0" (any letter case).
bool ParseBoolean(std::string_view aText, std::string_view aWhat);
int64_t ParseInteger(std::string_view aText, std::string_view aWhat, int64_t aMin, int64_t aMax);
// ISO 8601 ("2024-03-05T14:07:00", "...Z", "...+01:00"; without a zone: local time).
TDateTime ParseDateTime(std::string_view aText, std::string_view aWhat);
// "a, b, c".
std::string JoinNames(const std::vector<std::string>& aNames);
// A password hash is not shown in a table: it reads as asterisks when there is one.
bool IsSecretField(std::string_view aName);

template <class T>
std::string ValueText(const T& aValue) {
  if constexpr (std::is_same_v<T, std::string>) {
    return aValue;
  } else if constexpr (std::is_same_v<T, bool>) {
    return aValue ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {  // every double of the records is a date-time
    return DateTimeText(aValue);
  } else if constexpr (std::is_enum_v<T>) {
    // The enumerator's name without its prefix ("ESL_Warning": "Warning").
    const char* name = boost::describe::enum_to_string(aValue, nullptr);
    if (!name) return std::to_string(static_cast<int64_t>(aValue));
    const std::string_view text(name);
    const auto cut = text.find('_');
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
  } else {
    static_assert(std::is_integral_v<T>, "a field kind that has no text form");
    return std::to_string(aValue);
  }
}

template <class T>
void ParseValue(std::string_view aText, std::string_view aWhat, T& aValue) {
  if constexpr (std::is_same_v<T, std::string>) {
    aValue = std::string(aText);
  } else if constexpr (std::is_same_v<T, bool>) {
    aValue = ParseBoolean(aText, aWhat);
  } else if constexpr (std::is_same_v<T, double>) {
    aValue = ParseDateTime(aText, aWhat);
  } else if constexpr (std::is_enum_v<T>) {
    // The name with or without its prefix in any letter case, or the number.
    bool found = false;
    std::string known;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto D) {
      const std::string_view name(D.name);
      const std::string_view shortName = name.substr(name.find('_') + 1);
      if (SameTextASCII(aText, name) || SameTextASCII(aText, shortName) ||
          aText == std::to_string(static_cast<int64_t>(D.value))) {
        aValue = D.value;
        found = true;
      }
      known += (known.empty() ? "" : ", ") + std::string(shortName);
    });
    if (!found) throw EUsage(std::string(aWhat) + " is one of " + known + ", not " + std::string(aText));
  } else {
    static_assert(std::is_integral_v<T>, "a field kind that cannot be parsed");
    aValue = static_cast<T>(ParseInteger(aText, aWhat, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
}

template <class R>
std::vector<std::string> FieldNames() {
  std::vector<std::string> names;
  ForEachFieldDescriptor<R>([&](auto D) { names.emplace_back(D.name); });
  return names;
}

// One row per record, one column per field, in declaration order.
template <class R>
TTable RecordTable(const std::vector<R>& aRecords) {
  TTable table;
  if constexpr (std::is_same_v<R, std::string>) {
    table.Header = {"Name"};
    for (const std::string& name : aRecords) table.Rows.push_back({name});
  } else {
    table.Header = FieldNames<R>();
    for (const R& record : aRecords) {
      std::vector<std::string>& row = table.Rows.emplace_back();
      ForEachField(record, [&](const char* aName, const auto& aValue) {
        std::string text = ValueText(aValue);
        if (IsSecretField(aName) && !text.empty()) text = "********";
        row.push_back(std::move(text));
      });
    }
  }
  return table;
}

// "FIELD=VALUE" words split at the first "="; a word without one is a usage error.
std::vector<std::pair<std::string, std::string>> Assignments(const std::vector<std::string>& aWords);

// Sets the named fields of a record from their texts. A name the record does not have,
// a value that does not fit the field, and a field in aRefused are usage errors.
template <class R>
void SetFields(R& aRecord, const std::vector<std::pair<std::string, std::string>>& aAssignments,
               const std::vector<std::string_view>& aRefused = {}) {
  for (const auto& [name, text] : aAssignments) {
    for (std::string_view refused : aRefused) {
      if (name == refused) throw EUsage("the field " + name + " cannot be set here");
    }
    bool found = false;
    ForEachField(aRecord, [&](const char* aName, auto& aValue) {
      if (name != aName) return;
      ParseValue(text, name, aValue);
      found = true;
    });
    if (!found) throw EUsage("no field " + name + " (the fields: " + JoinNames(FieldNames<R>()) + ")");
  }
}

}  // namespace vlm::cli
