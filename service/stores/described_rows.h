// Binding a described record (model/records.h) to the parameters of a statement and
// reading it back from a row, field by field in declaration order: the stores whose
// table columns are the fields of one record share this instead of naming every column.
//
// Texts bind as TEXT, Booleans and integers as INTEGER, date-times as Julian day numbers
// (UTC). aNullWhenEmpty(i) tells for the i-th field (from 0) that an empty text, or a
// date-time not above 1.0, is stored as NULL; a NULL date-time reads back as 1.0, the
// "not set" value.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "common/datetime.h"
#include "model/fields.h"
#include "service/stores/db_base.h"

namespace vlm {

struct TNeverNull {
  bool operator()(std::size_t) const { return false; }
};

// Binds the fields to parameters 1..n.
template <class T, class NullWhenEmpty = TNeverNull>
void BindDescribedRecord(TStatement& aStmt, const T& aRecord, NullWhenEmpty aNullWhenEmpty = {}) {
  int index = 0;
  ForEachField(aRecord, [&](const char*, const auto& aValue) {
    const bool nullWhenEmpty = aNullWhenEmpty(static_cast<std::size_t>(index));
    const int parameter = ++index;
    using F = std::remove_cvref_t<decltype(aValue)>;
    if constexpr (std::is_same_v<F, std::string>) {
      if (nullWhenEmpty && aValue.empty())
        aStmt.BindNull(parameter);
      else
        aStmt.BindText(parameter, aValue);
    } else if constexpr (std::is_same_v<F, TDateTime>) {
      if (nullWhenEmpty && !(aValue > 1.0))
        aStmt.BindNull(parameter);
      else
        aStmt.BindDouble(parameter, DateTimeToJulian(aValue));
    } else if constexpr (std::is_same_v<F, bool>) {
      aStmt.BindInt(parameter, aValue ? 1 : 0);
    } else {
      static_assert(std::is_integral_v<F> || std::is_enum_v<F>, "a field of a type a store cannot keep");
      aStmt.BindInt(parameter, static_cast<std::int64_t>(aValue));
    }
  });
}

// Reads the fields from columns 0..n-1 of the current row.
template <class T>
void ReadDescribedRecord(const TStatement& aRow, T& aRecord) {
  int column = 0;
  ForEachField(aRecord, [&](const char*, auto& aValue) {
    const int at = column++;
    using F = std::remove_cvref_t<decltype(aValue)>;
    if constexpr (std::is_same_v<F, std::string>) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(aRow.Handle(), at));
      if (text != nullptr)
        aValue.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(aRow.Handle(), at)));
      else
        aValue.clear();
    } else if constexpr (std::is_same_v<F, TDateTime>) {
      aValue = aRow.IsNull(at) ? 1.0 : JulianToDateTime(aRow.ColumnDouble(at));
    } else if constexpr (std::is_same_v<F, bool>) {
      aValue = aRow.ColumnInt64(at) != 0;
    } else if constexpr (std::is_same_v<F, std::int64_t>) {
      aValue = aRow.ColumnInt64(at);
    } else {
      aValue = static_cast<F>(aRow.ColumnInt(at));
    }
  });
}

}  // namespace vlm
