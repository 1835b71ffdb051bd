// Binding a described record (model/records.h) to the parameters of a statement and
// reading it back from a row: field by field in declaration order (BindDescribedRecord,
// ReadDescribedRecord) for the stores whose columns are all the fields of one record,
// or through a TDescribedTable, the one list of a table's columns and the fields they
// keep, from which its statements, values and reads are made.
//
// Texts bind as TEXT, Booleans and integers as INTEGER, date-times as Julian day numbers
// (UTC). aNullWhenEmpty(i) tells for the i-th field (from 0) that an empty text, or a
// date-time not above 1.0, is stored as NULL; a NULL date-time reads back as 1.0, the
// "not set" value.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/datetime.h"
#include "model/fields.h"
#include "service/stores/db_base.h"

namespace vlm {

struct TNeverNull {
  bool operator()(std::size_t) const { return false; }
};

// The value a field is bound as (see above); refers to the field's memory.
template <class F>
TDBValue FieldValue(const F& aValue, bool aNullWhenEmpty) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (aNullWhenEmpty && aValue.empty()) return {};
    return TDBValue(aValue);
  } else if constexpr (std::is_same_v<F, TDateTime>) {
    if (aNullWhenEmpty && !(aValue > 1.0)) return {};
    return TDBValue(DateTimeToJulian(aValue));
  } else if constexpr (std::is_same_v<F, bool>) {
    return TDBValue(aValue);
  } else {
    static_assert(std::is_integral_v<F> || std::is_enum_v<F>, "a field of a type a store cannot keep");
    return TDBValue(static_cast<long long>(aValue));
  }
}

// Reads one field from column aAt of the current row.
template <class F>
void ReadField(const TStatement& aRow, int aAt, F& aValue) {
  if constexpr (std::is_same_v<F, std::string>) {
    aRow.ReadText(aAt, aValue);
  } else if constexpr (std::is_same_v<F, TDateTime>) {
    aValue = aRow.IsNull(aAt) ? 1.0 : JulianToDateTime(aRow.ColumnDouble(aAt));
  } else if constexpr (std::is_same_v<F, bool>) {
    aValue = aRow.ColumnInt64(aAt) != 0;
  } else if constexpr (std::is_same_v<F, std::int64_t>) {
    aValue = aRow.ColumnInt64(aAt);
  } else {
    aValue = static_cast<F>(aRow.ColumnInt(aAt));
  }
}

// Binds the fields to parameters 1..n.
template <class T, class NullWhenEmpty = TNeverNull>
void BindDescribedRecord(TStatement& aStmt, const T& aRecord, NullWhenEmpty aNullWhenEmpty = {}) {
  int index = 0;
  ForEachField(aRecord, [&](const char*, const auto& aValue) {
    const bool nullWhenEmpty = aNullWhenEmpty(static_cast<std::size_t>(index));
    const int parameter = ++index;
    aStmt.Bind(parameter, FieldValue(aValue, nullWhenEmpty));
  });
}

// Reads the fields from columns 0..n-1 of the current row.
template <class T>
void ReadDescribedRecord(const TStatement& aRow, T& aRecord) {
  int column = 0;
  ForEachField(aRecord, [&](const char*, auto& aValue) { ReadField(aRow, column++, aValue); });
}

// One column of a table whose rows are records of one kind.
struct TColumnDescription {
  std::string_view Name;        // the column's name
  std::string_view Definition;  // its SQL type and constraints, as CREATE TABLE states them
  // The record's field the column keeps; empty when it is named like the column.
  std::string_view Field = {};
  // An empty text, or a date-time not above 1.0, is stored as NULL.
  bool NullWhenEmpty = false;
};

// A table whose columns keep fields of the described record T (not necessarily all of
// them, nor in the record's order, nor under the same names): its statements and the
// values and reads of its rows come from the one list of columns.
template <class T>
class TDescribedTable {
 public:
  using TColumnNames = std::initializer_list<std::string_view>;

  // aConstraints: the table constraints that follow the columns in CREATE TABLE.
  TDescribedTable(std::string_view aName, std::initializer_list<TColumnDescription> aColumns,
                  std::initializer_list<std::string_view> aConstraints = {})
      : FName(aName), FColumns(aColumns), FConstraints(aConstraints) {
    for (const TColumnDescription& column : FColumns) {
      const std::string_view field = column.Field.empty() ? column.Name : column.Field;
      TAccess access;
      ForEachFieldDescriptor<T>([&](auto D) {
        using TField = decltype(D);
        if (field != TField::name) return;
        const bool nullWhenEmpty = column.NullWhenEmpty;
        access.Value = [nullWhenEmpty](const T& aRecord) {
          return FieldValue(aRecord.*TField::pointer, nullWhenEmpty);
        };
        access.Read = [](const TStatement& aRow, int aAt, T& aRecord) {
          ReadField(aRow, aAt, aRecord.*TField::pointer);
        };
      });
      if (!access.Value) throw std::logic_error(fmt::format("{}.{}: no field {}", aName, column.Name, field));
      FAccess.push_back(std::move(access));
    }
  }

  const std::string& Name() const noexcept { return FName; }

  // CREATE TABLE IF NOT EXISTS with one line per column and constraint. On PostgreSQL
  // the column types are its own (PostgreSqlColumnDefinition), the names are folded to
  // lower case, as PostgreSQL folds the unquoted names of the statements, and a column
  // "rowid" numbers the rows as SQLite does.
  std::string CreateSQL(EDBBackend aBackend = EDBBackend::SQLite) const {
    const bool postgreSql = aBackend == EDBBackend::PostgreSQL;
    std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (\r\n", FName);
    bool first = true;
    const auto line = [&](std::string_view aText) {
      if (!first) sql += ",\r\n";
      sql += aText;
      first = false;
    };
    for (const TColumnDescription& column : FColumns) {
      if (postgreSql)
        line(
            fmt::format("\"{}\" {}", PostgreSqlColumnName(column.Name), PostgreSqlColumnDefinition(column.Definition)));
      else
        line(fmt::format("\"{}\" {}", column.Name, column.Definition));
    }
    // SQLite's implicit rowid (insertion order, the order of an unsorted listing): named
    // so that a statement kept for both back ends can order by it.
    if (postgreSql) line("rowid BIGINT GENERATED ALWAYS AS IDENTITY");
    for (std::string_view constraint : FConstraints) line(constraint);
    return sql + "\r\n)";
  }

  // "A, B, C": the named columns, or all in table order.
  std::string ColumnList(TColumnNames aColumns = {}) const {
    std::string list;
    for (std::size_t i : Indexes(aColumns)) list += fmt::format("{}{}", list.empty() ? "" : ", ", FColumns[i].Name);
    return list;
  }

  // The named columns (all when none are named, in table order) of the rows aWhere (an
  // SQL condition; none for all rows) selects: the form Read expects.
  std::string SelectSQL(std::string_view aWhere = {}, TColumnNames aColumns = {}) const {
    return fmt::format("SELECT {} FROM {}{}{};", ColumnList(aColumns), FName, aWhere.empty() ? "" : " WHERE ", aWhere);
  }

  // An insert of the named columns (all when none are named); Values gives its values.
  std::string InsertSQL(TColumnNames aColumns = {}) const {
    const std::size_t count = Indexes(aColumns).size();
    std::string placeholders;
    for (std::size_t i = 0; i < count; ++i) placeholders += i > 0 ? ", ?" : "?";
    return fmt::format("INSERT INTO {} ({}) VALUES ({});", FName, ColumnList(aColumns), placeholders);
  }

  // "UPDATE <table> SET A=?, B=? WHERE <aWhere>;"
  std::string UpdateSQL(TColumnNames aSet, std::string_view aWhere) const {
    std::string set;
    for (std::size_t i : Indexes(aSet)) set += fmt::format("{}{}=?", set.empty() ? "" : ", ", FColumns[i].Name);
    return fmt::format("UPDATE {} SET {} WHERE {};", FName, set, aWhere);
  }

  // The values of the named columns (all when none are named) for the parameters of a
  // statement, in the order named; they refer to aRecord's memory.
  std::vector<TDBValue> Values(const T& aRecord, TColumnNames aColumns = {}) const {
    std::vector<TDBValue> values;
    for (std::size_t i : Indexes(aColumns)) values.push_back(FAccess[i].Value(aRecord));
    return values;
  }

  // Reads a row of SelectSQL with the same columns named; the fields of the columns not
  // named stay as they are.
  void Read(const TStatement& aRow, T& aRecord, TColumnNames aColumns = {}) const {
    if (aColumns.size() == 0) {
      // Every column in table order: no list of indexes is made for each row.
      for (std::size_t i = 0; i < FAccess.size(); ++i) FAccess[i].Read(aRow, static_cast<int>(i), aRecord);
      return;
    }
    int at = 0;
    for (std::size_t i : Indexes(aColumns)) FAccess[i].Read(aRow, at++, aRecord);
  }
  T Read(const TStatement& aRow, TColumnNames aColumns = {}) const {
    T record{};
    Read(aRow, record, aColumns);
    return record;
  }

 private:
  struct TAccess {
    std::function<TDBValue(const T&)> Value;
    std::function<void(const TStatement&, int, T&)> Read;
  };

  std::vector<std::size_t> Indexes(TColumnNames aColumns) const {
    std::vector<std::size_t> indexes;
    if (aColumns.size() == 0) {
      for (std::size_t i = 0; i < FColumns.size(); ++i) indexes.push_back(i);
      return indexes;
    }
    for (std::string_view name : aColumns) {
      const auto it = std::find_if(FColumns.begin(), FColumns.end(),
                                   [&](const TColumnDescription& aColumn) { return aColumn.Name == name; });
      if (it == FColumns.end()) throw std::logic_error(fmt::format("{}: no column {}", FName, name));
      indexes.push_back(static_cast<std::size_t>(it - FColumns.begin()));
    }
    return indexes;
  }

  std::string FName;
  std::vector<TColumnDescription> FColumns;
  std::vector<std::string_view> FConstraints;
  std::vector<TAccess> FAccess;
};

}  // namespace vlm
