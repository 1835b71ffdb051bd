/*
 * Turns tables and single values into the text vlmctl prints. A table passes through Chosen(),
 * which picks the requested columns, and then goes out as CSV or as aligned columns. Alignment
 * needs two passes, because the padding of each line depends on the widest cell of its column.
 * Lists and records in JSON do not come through here: the class's templates write them directly.
 */
#include "console/cli/output.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>

namespace vlm::cli {

namespace {

// A table cell stays on its line: control characters read as spaces.
std::string OneLine(std::string aText) {
  for (char& c : aText) {
    // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative
    // there, so below 0x20, and turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  }
  return aText;
}

// The width of a UTF-8 text in characters (continuation bytes do not count).
size_t Width(const std::string& aText) {
  // Continuation bytes look like 10xxxxxx: "é" is C3 A9, and only C3 counts, so its width is 1.
  return static_cast<size_t>(
      std::count_if(aText.begin(), aText.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The field a"b becomes "a""b"; one without special characters stays unquoted.
std::string CsvField(const std::string& aText) {
  if (aText.find_first_of(",\"\r\n") == std::string::npos) return aText;
  std::string quoted = "\"";
  for (char c : aText) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

void WriteAligned(std::ostream& aOut, const TTable& aTable) {
  std::vector<size_t> widths;
  for (const std::string& name : aTable.Header) widths.push_back(Width(name));
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : aTable.Rows) {
    auto& cells = rows.emplace_back();
    for (size_t i = 0; i < row.size(); ++i) {
      cells.push_back(OneLine(row[i]));
      // There is one width per header name, so a row must not have more cells than the header.
      widths[i] = std::max(widths[i], Width(cells.back()));
    }
  }
  const auto line = [&](const std::vector<std::string>& aCells) {
    std::string text;
    for (size_t i = 0; i < aCells.size(); ++i) {
      text += aCells[i];
      // In a column 6 wide, "ab" gets 6 - 2 + 2 = 6 spaces. The last cell gets none, so lines do
      // not end in padding.
      if (i + 1 < aCells.size()) text.append(widths[i] - Width(aCells[i]) + 2, ' ');
    }
    aOut << text << '\n';
  };
  line(aTable.Header);
  for (const auto& cells : rows) line(cells);
}

void WriteCSV(std::ostream& aOut, const TTable& aTable) {
  const auto line = [&](const std::vector<std::string>& aCells) {
    for (size_t i = 0; i < aCells.size(); ++i) aOut << (i ? "," : "") << CsvField(aCells[i]);
    aOut << "\r\n";
  };
  line(aTable.Header);
  for (const auto& row : aTable.Rows) line(row);
}

void TOutput::Text(const std::string& aText) {
  // Serializing adds the quotes and escapes JSON needs; Boolean() and Integer() need no such step,
  // as their text is already valid JSON.
  Line(FFormat == TFormat::JSON ? boost::json::serialize(boost::json::string(aText)) : aText);
}

void TOutput::Boolean(bool aValue) { Line(aValue ? "true" : "false"); }

void TOutput::Integer(int64_t aValue) { Line(std::to_string(aValue)); }

void TOutput::Line(const std::string& aText) { FOut << aText << '\n'; }

TTable TOutput::Chosen(TTable aTable) const {
  if (FColumns.empty()) return aTable;
  TTable chosen;
  chosen.Rows.resize(aTable.Rows.size());
  for (const std::string& column : FColumns) {
    // Names match exactly, including letter case; a column asked for twice is shown twice.
    const auto at = std::find(aTable.Header.begin(), aTable.Header.end(), column);
    if (at == aTable.Header.end())
      throw EUsage("no column " + column + " (the columns: " + JoinNames(aTable.Header) + ")");
    const auto index = static_cast<size_t>(at - aTable.Header.begin());
    chosen.Header.push_back(column);
    for (size_t row = 0; row < aTable.Rows.size(); ++row) chosen.Rows[row].push_back(aTable.Rows[row][index]);
  }
  return chosen;
}

void TOutput::Table(const TTable& aTable) {
  const TTable table = Chosen(aTable);
  if (FFormat == TFormat::CSV) {
    WriteCSV(FOut, table);
  } else {
    WriteAligned(FOut, table);
  }
}

}  // namespace vlm::cli
