#pragma once

#include "common/datetime.h"
#include "model/fields.h"

#include <QAbstractTableModel>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QTableView>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class QMenu;

namespace vlm {

// One cell of a list grid: its text, an optional integer that the cell sorts by when
// its text does not (a time, a size), and an optional check box.
struct TGridCell {
  QString Text;
  std::optional<qint64> Object;
  std::optional<bool> Check;
};

// How a column sorts.
enum class TGridSort {
  Text,        // the text, case-sensitive
  TextNoCase,  // the text, ignoring case
  Object,      // the integer kept with the cell (CompareCellObjects)
  NumberText,  // the number the text shows (CompareNumberTexts)
  Check,       // the check box
};

// How a column shows the integer kept with its cells. A readable column shows a short
// form of it ("1.4 GiB", "2 h 05 min"); the cell's own text stays the exact value, which
// the tooltip tells and the export writes.
enum class TGridFormat {
  Plain,     // the cell's text
  Bytes,     // a byte count (ReadableBytes)
  Duration,  // a number of seconds (ReadableDuration)
};

struct TGridColumn {
  QString Name;  // the record field it shows ("Row" for the row number)
  QString Header;
  TGridSort Sort = TGridSort::TextNoCase;
  Qt::Alignment Align = Qt::AlignLeft | Qt::AlignVCenter;
  // A secret (a password hash, a session identifier) shows and exports masked until
  // the grid is asked to show secrets: the first SecretPrefix characters and "…", or
  // dots when that is 0.
  bool Secret = false;
  int SecretPrefix = 0;
  TGridFormat Format = TGridFormat::Plain;
};

// A byte count in binary units: "0 B" to "1023 B", then one decimal ("1.0 KiB",
// "1.4 GiB", up to EiB); empty for a negative count, which means "not known".
QString ReadableBytes(qint64 aBytes);
// A number of seconds in its two largest units: "45 s", "3 min 07 s", "2 h 05 min",
// "3 d 04 h"; empty for a negative number, which means "not known".
QString ReadableDuration(qint64 aSeconds);

// -1, 0 or 1 for the integers kept with two rows' cells of a column; a cell without
// one counts as 0.
int CompareCellObjects(const QAbstractItemModel& aModel, int aColumn, int aRow1, int aRow2);
// Compares two number texts after removing the system's thousand separator; a text that
// is not a number counts as 0.
int CompareNumberTexts(const QString& aText1, const QString& aText2);

// The model of every list grid: column 0 is the row number (1-based position at load,
// kept with its record when sorting), the others come from the derived model.
class TGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int ObjectRole = Qt::UserRole + 1;

  explicit TGridModel(QObject* aParent = nullptr);

  int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole = Qt::DisplayRole) const override;

  const QList<TGridColumn>& Columns() const { return FColumns; }
  // Column index of a field name, -1 when there is none.
  int ColumnOf(const QString& aName) const;
  void SetHeader(int aColumn, const QString& aHeader);
  // The cell of a data row (0-based) and a column (0 is the row number).
  TGridCell Cell(int aRow, int aColumn) const;
  // The text the grid exports for a cell: a secret masked unless secrets are shown.
  QString ShownText(int aRow, int aColumn) const;
  // ShownText, with "True" or "False" for a check box without a text.
  QString ExportText(int aRow, int aColumn) const;
  // The text the grid shows for a cell: ShownText, or the readable form of a readable
  // column's integer.
  QString DisplayText(int aRow, int aColumn) const;
  // The exact value behind a readable cell ("1,536 bytes"), empty for other cells.
  QString ExactText(int aRow, int aColumn) const;
  // Marks a column as a secret (see TGridColumn).
  void SetSecret(int aColumn, int aPrefix);
  void SetFormat(int aColumn, TGridFormat aFormat);
  bool HasSecrets() const;
  bool SecretsShown() const { return FSecretsShown; }
  void SetSecretsShown(bool aShown);

 protected:
  virtual int RecordCount() const = 0;
  // aColumn counts from 1 (the first record column).
  virtual TGridCell RecordCell(int aRow, int aColumn) const = 0;

  QList<TGridColumn> FColumns;

 private:
  QString Masked(const QString& aText, int aColumn) const;

  bool FSecretsShown = false;
};

// Cell texts of the plain field kinds.
QString GridText(const std::string& aValue);
// A UTC date-time as the console shows it in local time; empty for "not set" (<= 1).
QString GridDateTimeText(TDateTime aUTC);

// A grid model over a list of records of type T. Its columns come from the record's
// described fields: texts sort ignoring case, numbers and times by their value, Booleans
// as check boxes. A window may give a column another header, content and sort.
template <class T>
class TRecordGridModel : public TGridModel {
 public:
  using TCellFn = std::function<TGridCell(const T&)>;

  explicit TRecordGridModel(QObject* aParent = nullptr) : TGridModel(aParent) {
    ForEachFieldDescriptor<T>([&](auto D) {
      using F = std::remove_cvref_t<decltype(std::declval<const T&>().*D.pointer)>;
      const auto pointer = D.pointer;
      TGridColumn column{QString::fromLatin1(D.name), QString::fromLatin1(D.name), TGridSort::TextNoCase, {}};
      column.Align = Qt::AlignLeft | Qt::AlignVCenter;
      TCellFn cell;
      if constexpr (std::is_same_v<F, std::string>) {
        cell = [pointer](const T& r) { return TGridCell{GridText(r.*pointer), {}, {}}; };
      } else if constexpr (std::is_same_v<F, bool>) {
        column.Sort = TGridSort::Check;
        cell = [pointer](const T& r) { return TGridCell{QString(), {}, r.*pointer}; };
      } else if constexpr (std::is_same_v<F, double>) {  // every double of the records is a date-time
        column.Sort = TGridSort::Object;
        cell = [pointer](const T& r) {
          const TDateTime v = r.*pointer;
          return TGridCell{GridDateTimeText(v), static_cast<qint64>(v * kMsPerDay), {}};
        };
      } else if constexpr (std::is_integral_v<F> || std::is_enum_v<F>) {
        column.Sort = TGridSort::Object;
        column.Align = Qt::AlignRight | Qt::AlignVCenter;
        cell = [pointer](const T& r) {
          const auto v = static_cast<qint64>(r.*pointer);
          return TGridCell{QString::number(v), v, {}};
        };
      } else {
        (void)pointer;
        return;  // nested records and lists are not grid columns
      }
      FColumns.append(column);
      FCells.push_back(std::move(cell));
    });
  }

  // Replaces what a column shows and how it sorts; aName is the field name.
  void SetColumn(const QString& aName, const QString& aHeader, TGridSort aSort, TCellFn aCell,
                 Qt::Alignment aAlign = Qt::AlignLeft | Qt::AlignVCenter) {
    const int c = ColumnOf(aName);
    if (c <= 0) return;
    FColumns[c] =
        TGridColumn{aName, aHeader, aSort, aAlign, FColumns[c].Secret, FColumns[c].SecretPrefix, FColumns[c].Format};
    FCells[static_cast<size_t>(c - 1)] = std::move(aCell);
    emit headerDataChanged(Qt::Horizontal, c, c);
  }

  // Drops the column of a field that the grid does not show (call before records are set).
  void RemoveColumn(const QString& aName) {
    const int c = ColumnOf(aName);
    if (c <= 0) return;
    beginRemoveColumns(QModelIndex(), c, c);
    FColumns.removeAt(c);
    FCells.erase(FCells.begin() + (c - 1));
    endRemoveColumns();
  }

  void SetRecords(std::vector<T> aRecords) {
    beginResetModel();
    FRecords = std::move(aRecords);
    endResetModel();
  }
  const std::vector<T>& Records() const { return FRecords; }
  const T& Record(int aRow) const { return FRecords.at(static_cast<size_t>(aRow)); }

 protected:
  int RecordCount() const override { return static_cast<int>(FRecords.size()); }
  TGridCell RecordCell(int aRow, int aColumn) const override {
    return FCells[static_cast<size_t>(aColumn - 1)](FRecords[static_cast<size_t>(aRow)]);
  }

 private:
  std::vector<TCellFn> FCells;
  std::vector<T> FRecords;
};

// Sorts a grid model by each column's own rule, and keeps the rows that match the quick
// filter: a row matches when a shown column's text (or exact value) contains the filter
// text, ignoring case. Hidden columns are not searched.
class TGridSortProxy : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit TGridSortProxy(QObject* aParent = nullptr);

  void SetQuickFilter(const QString& aText);
  const QString& QuickFilter() const { return FQuickFilter; }
  void SetColumnSearched(int aColumn, bool aSearched);

 protected:
  bool lessThan(const QModelIndex& aLeft, const QModelIndex& aRight) const override;
  bool filterAcceptsRow(int aSourceRow, const QModelIndex& aSourceParent) const override;

 private:
  QString FQuickFilter;
  QSet<int> FUnsearched;
};

// Rows of a grid for the export: row 0 is the header row, then the data rows in the
// order shown; nothing past the last row.
using TGetRowCallback = std::function<std::optional<QStringList>(int aRow)>;

// The table view of every list window: a grid model behind a sort and filter proxy,
// whole-row selection, movable and sizable columns, the Row column fixed in front, check
// boxes centred. The Row column and the first column shown after it stay in place while
// the grid scrolls sideways: a second view over the same rows and selection lies over
// them.
class TGridView : public QTableView {
  Q_OBJECT
 public:
  explicit TGridView(QWidget* aParent = nullptr);

  // Takes the model (not owned); the view sorts it through its own proxy.
  void SetGridModel(TGridModel* aModel);
  TGridModel* GridModel() const { return FModel; }
  TGridSortProxy* Proxy() const { return FProxy; }
  // The source row shown at a view row.
  int SourceRow(int aViewRow) const;
  // Rows shown (those the quick filter keeps) and rows loaded.
  int DataRowCount() const;
  int LoadedRowCount() const;
  // Shows only the rows that match aText (see TGridSortProxy); empty shows all.
  void SetQuickFilter(const QString& aText);
  // The view over the frozen columns.
  QTableView* FrozenView() const { return FFrozen; }
  // The logical columns the frozen view shows.
  QList<int> FrozenColumns() const;

  // Set-up when the window is shown, before its state is restored: columns sized to
  // their content with 4 pixels of padding, sorting by clicking the headers.
  void PrepareGrid();
  // "count#widths#order#visibility".
  QString GridStateText() const;
  // Applies a state text that has the grid's column count (other texts are ignored),
  // then sorts by the column in the given direction.
  void RestoreGridState(const QString& aState, int aSortCol, bool aSortAsc);
  int SortColumn() const;
  bool SortAscending() const;

  bool IsColumnVisible(int aColumn) const;
  void SetColumnVisible(int aColumn, bool aVisible);

  // The export's row source: visible columns in the order shown.
  std::optional<QStringList> RowTexts(int aRow) const;
  TGetRowCallback RowSource() const;

  // A frozen column is always in sight: the grid scrolls up or down to it only.
  void scrollTo(const QModelIndex& aIndex, ScrollHint aHint = EnsureVisible) override;

 protected:
  void resizeEvent(QResizeEvent* aEvent) override;
  QModelIndex moveCursor(CursorAction aCursorAction, Qt::KeyboardModifiers aModifiers) override;

 private:
  void KeepRowColumnInFront(int aLogical, int aOldVisual, int aNewVisual);
  void UpdateFrozenColumns();
  void UpdateFrozenGeometry();
  int FrozenWidth() const;

  TGridModel* FModel = nullptr;
  TGridSortProxy* FProxy = nullptr;
  QTableView* FFrozen = nullptr;
  QMap<int, int> FHiddenWidths;  // widths of hidden columns, for the state text
};

// Fills a pop-up menu with one checkable entry per column 1 to the last that shows or
// hides the column. With aGroupSize > 0 the headers are sorted by text and put in
// sub-menus of at most that many entries, each captioned "first...last".
void BuildColumnChooser(QMenu& aMenu, TGridView& aView, int aGroupSize = 0);

}  // namespace vlm
