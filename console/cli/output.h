// What vlmctl prints: aligned columns for people, the records' JSON form or CSV for
// scripts.
#pragma once

#include "console/cli/record_text.h"
#include "model/json.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vlm::cli {

enum class TFormat { Table, JSON, CSV };

// Columns two spaces apart under their names, each as wide as its widest text.
void WriteAligned(std::ostream& aOut, const TTable& aTable);
// RFC 4180: a header line, then one line per row; a field with a comma, a quote or a line
// break in quotes, its quotes doubled.
void WriteCSV(std::ostream& aOut, const TTable& aTable);

class TOutput {
 public:
  // aColumns: the columns to show, in that order (empty: all); they do not change JSON.
  TOutput(std::ostream& aOut, TFormat aFormat, std::vector<std::string> aColumns = {})
      : FOut(aOut), FFormat(aFormat), FColumns(std::move(aColumns)) {}

  TFormat Format() const { return FFormat; }

  // A list of the model (UserArray, StringsArray, ...): {"FItems":[...]} in JSON.
  template <class L>
  void List(const L& aList) {
    if (FFormat == TFormat::JSON) return Line(ToJSON(aList));
    Table(RecordTable(aList.Items()));
  }

  // One record in its wrapper (ConfigStruct, VersionResult, ...): {"Item":{...}} in JSON,
  // one row in CSV, and a field a line ("Field  Value") for people.
  template <class W>
  void Record(const W& aWrapper) {
    if (FFormat == TFormat::JSON) return Line(ToJSON(aWrapper));
    const TTable table = Chosen(RecordTable(std::vector{aWrapper.Item}));
    if (FFormat == TFormat::CSV) return WriteCSV(FOut, table);
    TTable fields;
    fields.Header = {"Field", "Value"};
    for (size_t i = 0; i < table.Header.size(); ++i) fields.Rows.push_back({table.Header[i], table.Rows[0][i]});
    WriteAligned(FOut, fields);
  }

  // A single value: as it is, or as a JSON value.
  void Text(const std::string& aText);
  void Boolean(bool aValue);
  void Integer(int64_t aValue);

 private:
  void Line(const std::string& aText);
  void Table(const TTable& aTable);
  // The columns asked for; a name the table does not have is a usage error.
  TTable Chosen(TTable aTable) const;

  std::ostream& FOut;
  TFormat FFormat;
  std::vector<std::string> FColumns;
};

}  // namespace vlm::cli
