/*
 * Shows records in a table that can be sorted and filtered, keeps the row number and the first
 * visible column in sight, and hands its rows out as texts for an export. TGridModel turns records
 * into cells, TGridSortProxy orders and filters them, and TGridView shows the proxy twice: in
 * itself and in a narrow table laid over its left edge that shares its selection. View rows
 * therefore differ from model rows and must pass through SourceRow. The main view's header holds
 * column order, widths and visibility, and the overlay is brought into line after each change.
 * Visibility must go through SetColumnVisible, which also keeps hidden widths and the quick filter
 * in step.
 */
#include "console/widgets/grid.h"

#include <QApplication>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vlm {

namespace {

// A cell without a number counts as 0, so it sorts together with real zeros.
qint64 ObjectOf(const QAbstractItemModel& aModel, int aRow, int aColumn) {
  const QVariant v = aModel.index(aRow, aColumn).data(TGridModel::ObjectRole);
  return v.isValid() ? v.toLongLong() : 0;
}

// Paints a check box without a text in the middle of its cell.
class TGridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* aPainter, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override {
    QStyleOptionViewItem option(aOption);
    initStyleOption(&option, aIndex);
    // Cells with a text or without a check box keep the standard painting; the rest is drawn in
    // two layers, background first and box over it.
    if (!option.features.testFlag(QStyleOptionViewItem::HasCheckIndicator) || !option.text.isEmpty()) {
      QStyledItemDelegate::paint(aPainter, aOption, aIndex);
      return;
    }
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    QStyleOptionViewItem panel(option);
    // Without this the style might treat the background as belonging to an item with its own check
    // box.
    panel.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, aPainter, widget);
    QStyleOptionViewItem check(option);
    const QRect box = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, widget);
    // Only the size of the style's usual box is used; its position is replaced by the centre of
    // the cell.
    check.rect = QStyle::alignedRect(option.direction, Qt::AlignCenter, box.size(), option.rect);
    check.state &= ~QStyle::State_HasFocus;
    check.state |= option.checkState == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
    style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, aPainter, widget);
  }
};

}  // namespace

// A negative count gives an empty text. 1023 gives "1023 B" and 1536 gives 1.5 KiB, with the
// decimal sign of the locale.
QString ReadableBytes(qint64 aBytes) {
  if (aBytes < 0) return QString();
  if (aBytes < 1024) return QString::number(aBytes) + QStringLiteral(" B");
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(aBytes) / 1024.0;
  // The loop below tests the rounded value: 1048575 bytes are 1023.999 KiB, which would print as
  // 1024.0, so it moves on to 1.0 MiB. It also stops at the last unit of the table.
  size_t unit = 0;
  // Rounded to its one decimal, the number stays below 1024 of its unit.
  while (unit + 1 < std::size(kUnits) && std::round(value * 10.0) >= 10240.0) {
    value /= 1024.0;
    ++unit;
  }
  return QLocale().toString(value, 'f', 1) + u' ' + QLatin1String(kUnits[unit]);
}

// Shows the two largest units and drops the rest without rounding: 90 gives "1 min 30 s", 3725
// gives "1 h 02 min" and 93784 gives "1 d 02 h".
QString ReadableDuration(qint64 aSeconds) {
  if (aSeconds < 0) return QString();
  if (aSeconds < 60) return QString::number(aSeconds) + QStringLiteral(" s");
  const qint64 minutes = aSeconds / 60;
  const qint64 hours = minutes / 60;
  const qint64 days = hours / 24;
  auto twoDigits = [](qint64 aValue) { return QStringLiteral("%1").arg(aValue, 2, 10, QLatin1Char('0')); };
  if (hours == 0) return QStringLiteral("%1 min %2 s").arg(minutes).arg(twoDigits(aSeconds % 60));
  if (days == 0) return QStringLiteral("%1 h %2 min").arg(hours).arg(twoDigits(minutes % 60));
  return QStringLiteral("%1 d %2 h").arg(days).arg(twoDigits(hours % 24));
}

int CompareCellObjects(const QAbstractItemModel& aModel, int aColumn, int aRow1, int aRow2) {
  const qint64 a = ObjectOf(aModel, aRow1, aColumn);
  const qint64 b = ObjectOf(aModel, aRow2, aColumn);
  // Compared rather than subtracted, since a difference of two 64-bit numbers can overflow.
  return a == b ? 0 : (a > b ? 1 : -1);
}

// Takes the locale's group separators out first, so that "1,234" compares as 1234 where the comma
// groups digits. A text that is no whole number counts as 0.
int CompareNumberTexts(const QString& aText1, const QString& aText2) {
  const QString separator = QLocale().groupSeparator();
  auto number = [&](QString text) {
    if (!separator.isEmpty()) text.remove(separator);
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok ? v : 0;
  };
  const qint64 a = number(aText1);
  const qint64 b = number(aText2);
  return a == b ? 0 : (a > b ? 1 : -1);
}

// The bytes are taken as UTF-8.
QString GridText(const std::string& aValue) { return QString::fromStdString(aValue); }

QString GridDateTimeText(TDateTime aUTC) {
  // Values up to 1.0 stand for no date and leave the cell empty.
  if (aUTC <= 1.0) return QString();
  return QString::fromStdString(FormatLocaleDateTime(UTCToLocal(aUTC)));
}

// ---- TGridModel ----

TGridModel::TGridModel(QObject* aParent) : QAbstractTableModel(aParent) {
  // The row number is column 0 from the start, and much of the code here counts on that: loops
  // over real columns begin at 1. It sorts by its number, so row 10 follows row 9 and not row 1.
  FColumns.append(
      TGridColumn{QStringLiteral("Row"), QStringLiteral("Row"), TGridSort::Object, Qt::AlignRight | Qt::AlignVCenter});
}

// A table has no child rows, so Qt's tree-style question about a valid parent must be answered
// with 0; the same holds for the columns.
int TGridModel::rowCount(const QModelIndex& aParent) const { return aParent.isValid() ? 0 : RecordCount(); }

int TGridModel::columnCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

// Matches the name exactly, including case. The first of several equal names wins, and -1 means
// none.
int TGridModel::ColumnOf(const QString& aName) const {
  for (int c = 0; c < FColumns.size(); ++c) {
    if (FColumns[c].Name == aName) return c;
  }
  return -1;
}

void TGridModel::SetHeader(int aColumn, const QString& aHeader) {
  if (aColumn < 0 || aColumn >= FColumns.size()) return;
  FColumns[aColumn].Header = aHeader;
  emit headerDataChanged(Qt::Horizontal, aColumn, aColumn);
}

TGridCell TGridModel::Cell(int aRow, int aColumn) const {
  // Counted from the model row, so the number stays with its record when the view is sorted.
  // RecordCell is not asked for column 0.
  if (aColumn == 0) return TGridCell{QString::number(aRow + 1), aRow + 1, {}};
  return RecordCell(aRow, aColumn);
}

// Leaves the text alone unless its column is secret and secrets are hidden. With no prefix the
// result is eight bullets whatever the length, so the length does not show. With a prefix of 4,
// "abcdefgh" becomes "abcd" and an ellipsis.
QString TGridModel::Masked(const QString& aText, int aColumn) const {
  if (aColumn < 0 || aColumn >= FColumns.size() || !FColumns[aColumn].Secret || FSecretsShown || aText.isEmpty()) {
    return aText;
  }
  const int prefix = FColumns[aColumn].SecretPrefix;
  if (prefix <= 0) return QString(8, QChar(0x2022));
  return aText.size() <= prefix ? aText : aText.left(prefix) + QChar(0x2026);
}

QString TGridModel::ShownText(int aRow, int aColumn) const { return Masked(Cell(aRow, aColumn).Text, aColumn); }

QString TGridModel::ExportText(int aRow, int aColumn) const {
  const TGridCell cell = Cell(aRow, aColumn);
  // A check box cell has no text to export, so its state is spelled out; a cell with both exports
  // its text. Readable units are not applied here: a byte column exports the cell's own text.
  if (cell.Check && cell.Text.isEmpty()) return *cell.Check ? QStringLiteral("True") : QStringLiteral("False");
  return Masked(cell.Text, aColumn);
}

QString TGridModel::DisplayText(int aRow, int aColumn) const {
  const TGridFormat format = aColumn >= 0 && aColumn < FColumns.size() ? FColumns[aColumn].Format : TGridFormat::Plain;
  if (format == TGridFormat::Plain) return ShownText(aRow, aColumn);
  const TGridCell cell = Cell(aRow, aColumn);
  // A cell without a number has nothing to convert and shows its text.
  if (!cell.Object) return cell.Text;
  return format == TGridFormat::Bytes ? ReadableBytes(*cell.Object) : ReadableDuration(*cell.Object);
}

// The full value behind a rounded display, used as the tool tip: 1536 in a byte column gives the
// grouped number and " bytes". An empty result tells data() to show no tip.
QString TGridModel::ExactText(int aRow, int aColumn) const {
  if (aColumn < 0 || aColumn >= FColumns.size() || FColumns[aColumn].Format == TGridFormat::Plain) return QString();
  const TGridCell cell = Cell(aRow, aColumn);
  const QString exact = cell.Object ? QLocale().toString(*cell.Object) : cell.Text;
  return exact + (FColumns[aColumn].Format == TGridFormat::Bytes ? QStringLiteral(" bytes") : QStringLiteral(" s"));
}

void TGridModel::SetFormat(int aColumn, TGridFormat aFormat) {
  if (aColumn <= 0 || aColumn >= FColumns.size()) return;
  FColumns[aColumn].Format = aFormat;
  // Names no roles, so views refresh everything, since the tool tip changes along with the text.
  // An empty model has no last row to name, hence the test.
  if (RecordCount() > 0) emit dataChanged(index(0, aColumn), index(RecordCount() - 1, aColumn));
}

// aPrefix is the number of leading characters left readable; 0 or less hides the whole text. The
// row number cannot be made secret.
void TGridModel::SetSecret(int aColumn, int aPrefix) {
  if (aColumn <= 0 || aColumn >= FColumns.size()) return;
  FColumns[aColumn].Secret = true;
  FColumns[aColumn].SecretPrefix = aPrefix;
}

bool TGridModel::HasSecrets() const {
  return std::any_of(FColumns.begin(), FColumns.end(), [](const TGridColumn& c) { return c.Secret; });
}

void TGridModel::SetSecretsShown(bool aShown) {
  // Nothing changed, so the views are spared a repaint of the whole grid.
  if (FSecretsShown == aShown) return;
  FSecretsShown = aShown;
  if (RecordCount() > 0) emit dataChanged(index(0, 0), index(RecordCount() - 1, columnCount() - 1), {Qt::DisplayRole});
}

QVariant TGridModel::data(const QModelIndex& aIndex, int aRole) const {
  if (!aIndex.isValid() || aIndex.row() >= RecordCount() || aIndex.column() >= FColumns.size()) return {};
  switch (aRole) {
    case Qt::DisplayRole:
      return DisplayText(aIndex.row(), aIndex.column());
    case Qt::ToolTipRole: {
      const QString exact = ExactText(aIndex.row(), aIndex.column());
      // An invalid variant means no tool tip.
      return exact.isEmpty() ? QVariant() : QVariant(exact);
    }
    case Qt::CheckStateRole: {
      const TGridCell cell = Cell(aIndex.row(), aIndex.column());
      // An invalid variant keeps Qt from drawing a check box; a box that is merely unchecked must
      // return Qt::Unchecked.
      if (!cell.Check) return {};
      return *cell.Check ? Qt::Checked : Qt::Unchecked;
    }
    // Read by ObjectOf when the proxy sorts a column by number.
    case ObjectRole: {
      const TGridCell cell = Cell(aIndex.row(), aIndex.column());
      return cell.Object ? QVariant(*cell.Object) : QVariant();
    }
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(FColumns[aIndex.column()].Align);
    default:
      return {};
  }
}

QVariant TGridModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const {
  if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole) {
    return QAbstractTableModel::headerData(aSection, aOrientation, aRole);
  }
  if (aSection < 0 || aSection >= FColumns.size()) return {};
  return FColumns[aSection].Header;
}

// ---- TGridSortProxy ----

TGridSortProxy::TGridSortProxy(QObject* aParent) : QSortFilterProxyModel(aParent) {}

// Compares the cells' own values and not the displayed ones, so a byte column sorted by Object
// puts 900 B before 1.5 KiB. Equal cells must give false in both directions, as a strict ordering
// requires.
bool TGridSortProxy::lessThan(const QModelIndex& aLeft, const QModelIndex& aRight) const {
  const auto* model = qobject_cast<const TGridModel*>(sourceModel());
  if (!model) return QSortFilterProxyModel::lessThan(aLeft, aRight);
  const int column = aLeft.column();
  switch (model->Columns()[column].Sort) {
    case TGridSort::Text:
      return model->Cell(aLeft.row(), column).Text.compare(model->Cell(aRight.row(), column).Text) < 0;
    case TGridSort::TextNoCase:
      return model->Cell(aLeft.row(), column)
                 .Text.compare(model->Cell(aRight.row(), column).Text, Qt::CaseInsensitive) < 0;
    case TGridSort::Object:
      return CompareCellObjects(*model, column, aLeft.row(), aRight.row()) < 0;
    case TGridSort::NumberText:
      return CompareNumberTexts(model->Cell(aLeft.row(), column).Text, model->Cell(aRight.row(), column).Text) < 0;
    case TGridSort::Check:
      // Unchecked sorts before checked, and a cell without a check box counts as unchecked.
      return !model->Cell(aLeft.row(), column).Check.value_or(false) &&
             model->Cell(aRight.row(), column).Check.value_or(false);
  }
  return false;
}

void TGridSortProxy::SetQuickFilter(const QString& aText) {
  const QString text = aText.trimmed();
  // Compared after trimming, so typing a trailing space does not filter all rows again.
  if (text == FQuickFilter) return;
  FQuickFilter = text;
  invalidateRowsFilter();
}

// The set holds the exceptions, so a column nobody has mentioned is searched.
void TGridSortProxy::SetColumnSearched(int aColumn, bool aSearched) {
  // Not being in the set means searched at present; the call ends here when that already matches.
  if (aSearched == !FUnsearched.contains(aColumn)) return;
  if (aSearched) {
    FUnsearched.remove(aColumn);
  } else {
    FUnsearched.insert(aColumn);
  }
  // Without a filter text all rows pass anyway, so there is nothing to work out again.
  if (!FQuickFilter.isEmpty()) invalidateRowsFilter();
}

// A row passes when at least one searched column contains the text, in upper or lower case.
bool TGridSortProxy::filterAcceptsRow(int aSourceRow, const QModelIndex& aSourceParent) const {
  const auto* model = qobject_cast<const TGridModel*>(sourceModel());
  if (FQuickFilter.isEmpty() || !model || aSourceParent.isValid()) return true;
  // The row number is where a row stands, not what it says.
  for (int c = 1; c < model->columnCount(); ++c) {
    if (FUnsearched.contains(c)) continue;
    // Searches what the user sees; in a plain column that is the masked text, so the hidden part
    // of a secret gives no match.
    if (model->DisplayText(aSourceRow, c).contains(FQuickFilter, Qt::CaseInsensitive)) return true;
    // Formatted columns are searched by their own text too: with a cell text of 1536, both "1.5"
    // and "1536" can find the row.
    if (model->Columns()[c].Format != TGridFormat::Plain &&
        model->Cell(aSourceRow, c).Text.contains(FQuickFilter, Qt::CaseInsensitive)) {
      return true;
    }
  }
  return false;
}

// ---- TGridView ----

TGridView::TGridView(QWidget* aParent)
    : QTableView(aParent), FProxy(new TGridSortProxy(this)), FFrozen(new QTableView(this)) {
  auto* delegate = new TGridDelegate(this);
  // Both tables get the same settings, because the overlay's rows must line up with the grid's
  // rows beneath it.
  for (QTableView* view : {static_cast<QTableView*>(this), FFrozen}) {
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setAlternatingRowColors(true);
    view->setWordWrap(false);
    view->setItemDelegate(delegate);
    view->verticalHeader()->setVisible(false);
    // A fixed height from the same font in both views; a difference of one pixel would add up
    // further down.
    view->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    view->horizontalHeader()->setHighlightSections(false);
    view->horizontalHeader()->setSortIndicatorShown(true);
  }
  horizontalHeader()->setSectionsMovable(true);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &TGridView::KeepRowColumnInFront);

  // The frozen columns: a view without focus or scroll bars over the left edge; it
  // scrolls up and down with the grid and passes its clicks on as the grid's own.
  FFrozen->setObjectName(QStringLiteral("frozenColumns"));
  FFrozen->setFocusPolicy(Qt::NoFocus);
  FFrozen->setFrameShape(QFrame::NoFrame);
  FFrozen->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FFrozen->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FFrozen->setContextMenuPolicy(Qt::CustomContextMenu);
  // The user resizes a column in the main header only, and the overlay is told of it below.
  FFrozen->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  FFrozen->horizontalHeader()->setSectionsClickable(true);
  // Puts the overlay above the grid's cells; otherwise they would cover it.
  viewport()->stackUnder(FFrozen);
  // Linked both ways, so that scrolling over either table moves the other. It does not run in
  // circles because setValue sends no signal for an unchanged value.
  connect(FFrozen->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(),
          &QAbstractSlider::setValue);
  connect(verticalScrollBar(), &QAbstractSlider::valueChanged, FFrozen->verticalScrollBar(),
          &QAbstractSlider::setValue);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int aLogical, int, int aSize) {
    // The overlay's width and geometry depend on its own columns only, so other resizes are
    // ignored.
    if (!FrozenColumns().contains(aLogical)) return;
    FFrozen->setColumnWidth(aLogical, aSize);
    UpdateFrozenGeometry();
  });
  connect(horizontalHeader(), &QHeaderView::sortIndicatorChanged, FFrozen->horizontalHeader(),
          &QHeaderView::setSortIndicator);
  connect(FFrozen->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int aLogical) {
    if (!isSortingEnabled()) return;
    // The overlay does not sort by itself, so its header clicks are handled here: a second click
    // on a column in ascending order turns it round, and any other click sorts ascending.
    const bool flip = SortColumn() == aLogical && SortAscending();
    sortByColumn(aLogical, flip ? Qt::DescendingOrder : Qt::AscendingOrder);
  });
  // The overlay takes no focus itself; without this a click on it would leave the keyboard with
  // another widget.
  connect(FFrozen, &QAbstractItemView::pressed, this, [this] { setFocus(); });
  connect(FFrozen, &QAbstractItemView::doubleClicked, this, &QAbstractItemView::doubleClicked);
  connect(FFrozen, &QWidget::customContextMenuRequested, this, [this](const QPoint& aPos) {
    // The position is relative to the overlay, while receivers expect the grid's viewport, so it
    // is converted by way of the screen.
    emit customContextMenuRequested(viewport()->mapFromGlobal(FFrozen->viewport()->mapToGlobal(aPos)));
  });
}

// The proxy must be set on both tables before the selection is shared, since a view and its
// selection model have to use the same model.
void TGridView::SetGridModel(TGridModel* aModel) {
  FModel = aModel;
  FProxy->setSourceModel(aModel);
  setModel(FProxy);
  FFrozen->setModel(FProxy);
  // setModel gave the overlay a selection model of its own. It is replaced by the grid's, so that
  // both tables highlight the same rows, and deleted because Qt leaves that to the caller. The
  // parent test spares the grid's selection model when it is already shared.
  QItemSelectionModel* own = FFrozen->selectionModel();
  FFrozen->setSelectionModel(selectionModel());
  if (own && own->parent() == FFrozen) delete own;
  // Unique connections keep a second call from updating the overlay twice for each change.
  connect(FProxy, &QAbstractItemModel::columnsInserted, this, &TGridView::UpdateFrozenColumns, Qt::UniqueConnection);
  connect(FProxy, &QAbstractItemModel::columnsRemoved, this, &TGridView::UpdateFrozenColumns, Qt::UniqueConnection);
  UpdateFrozenColumns();
}

// Translates a row as sorted and filtered into the model's row; a row out of range gives -1.
int TGridView::SourceRow(int aViewRow) const { return FProxy->mapToSource(FProxy->index(aViewRow, 0)).row(); }

// Counts the rows that pass the quick filter, while LoadedRowCount counts all records.
int TGridView::DataRowCount() const { return FProxy->rowCount(); }

int TGridView::LoadedRowCount() const { return FModel ? FModel->rowCount() : 0; }

void TGridView::SetQuickFilter(const QString& aText) { FProxy->SetQuickFilter(aText); }

QList<int> TGridView::FrozenColumns() const {
  const QHeaderView* header = horizontalHeader();
  // The row number and the first visible column after it, in the order shown. With the order 0, 3,
  // 1 and column 3 hidden, the result is 0 and 1; with all others hidden it is 0 alone.
  QList<int> columns{0};
  for (int v = 1; v < header->count(); ++v) {
    const int c = header->logicalIndex(v);
    if (header->isSectionHidden(c)) continue;
    columns.append(c);
    break;
  }
  return columns;
}

int TGridView::FrozenWidth() const {
  int width = 0;
  for (int c : FrozenColumns()) width += columnWidth(c);
  return width;
}

// Must run after each change of order or visibility, since either can make another column the
// first visible one.
void TGridView::UpdateFrozenColumns() {
  if (!FModel) return;
  const QList<int> frozen = FrozenColumns();
  for (int c = 0; c < FProxy->columnCount(); ++c) {
    FFrozen->setColumnHidden(c, !frozen.contains(c));
    if (frozen.contains(c)) FFrozen->setColumnWidth(c, columnWidth(c));
  }
  UpdateFrozenGeometry();
}

void TGridView::UpdateFrozenGeometry() {
  // The headers must be equally high, or the overlay's first row would not start level with the
  // grid's.
  FFrozen->horizontalHeader()->setFixedHeight(horizontalHeader()->height());
  // Never wider than the viewport, so that in a narrow window the overlay does not cover the
  // scroll bar.
  FFrozen->setGeometry(frameWidth(), frameWidth(), std::min(FrozenWidth(), viewport()->width()),
                       viewport()->height() + horizontalHeader()->height());
}

void TGridView::resizeEvent(QResizeEvent* aEvent) {
  QTableView::resizeEvent(aEvent);
  UpdateFrozenGeometry();
}

QModelIndex TGridView::moveCursor(CursorAction aCursorAction, Qt::KeyboardModifiers aModifiers) {
  const QModelIndex current = QTableView::moveCursor(aCursorAction, aModifiers);
  // Moving left brings a cell hidden under the frozen columns into sight.
  const int left = visualRect(current).left();
  if (aCursorAction == MoveLeft && current.isValid() && !FrozenColumns().contains(current.column()) &&
      left < FrozenWidth()) {
    // With frozen columns 150 wide and the new cell at 40, the grid scrolls back by 110 and the
    // cell appears right beside them.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + left - FrozenWidth());
  }
  return current;
}

void TGridView::scrollTo(const QModelIndex& aIndex, ScrollHint aHint) {
  if (!aIndex.isValid() || !FrozenColumns().contains(aIndex.column())) {
    QTableView::scrollTo(aIndex, aHint);
    return;
  }
  // A frozen column is always in sight: scroll up or down only.
  const int x = horizontalScrollBar()->value();
  // The base call may scroll sideways to the column's place in the grid, so the old position is
  // put back afterwards.
  QTableView::scrollTo(aIndex, aHint);
  horizontalScrollBar()->setValue(x);
}

// Needs the model set beforehand, since widths are taken from the contents.
void TGridView::PrepareGrid() {
  resizeColumnsToContents();
  QHeaderView* header = horizontalHeader();
  for (int c = 0; c < header->count(); ++c) header->resizeSection(c, header->sectionSize(c) + 4);
  // Enabling sorting sorts at once by the indicator: start it at the Row column ascending.
  header->setSortIndicator(0, Qt::AscendingOrder);
  setSortingEnabled(true);
}

// The form is count#widths#order#visible. "3#60,120,80#0,2,1#1,1,0" describes three columns shown
// in the order 0, 2, 1, with column 2 hidden and 80 its width when shown.
QString TGridView::GridStateText() const {
  const QHeaderView* header = horizontalHeader();
  const int n = FModel ? FModel->columnCount() : 0;
  QStringList widths, order, visible;
  for (int c = 0; c < n; ++c) {
    const bool hidden = header->isSectionHidden(c);
    // Qt reports a hidden column as 0 wide, so the width remembered at hiding is written instead.
    widths.append(
        QString::number(hidden ? FHiddenWidths.value(c, header->defaultSectionSize()) : header->sectionSize(c)));
    // Here c counts positions from the left and not columns: the entry is the column that stands
    // there.
    order.append(QString::number(header->logicalIndex(c)));
    visible.append(hidden ? QStringLiteral("0") : QStringLiteral("1"));
  }
  return QString::number(n) + u'#' + widths.join(u',') + u'#' + order.join(u',') + u'#' + visible.join(u',');
}

// Widths, order and visibility are checked one by one, so an unusable list drops only its own
// part.
void TGridView::RestoreGridState(const QString& aState, int aSortCol, bool aSortAsc) {
  const int n = FModel ? FModel->columnCount() : 0;
  const QStringList parts = aState.split(u'#');
  bool ok = false;
  // A state for another number of columns cannot be matched to these and is passed over; the sort
  // order at the end still applies.
  if (aState.contains(u'#') && parts[0].trimmed().toInt(&ok) == n && ok && parts.size() >= 4) {
    auto numbers = [n](const QString& aText) {
      QList<int> values;
      for (const QString& piece : aText.split(u',')) {
        bool good = false;
        values.append(piece.trimmed().toInt(&good));
        // One bad number discards the list, because the values after it could no longer be trusted
        // to match their columns.
        if (!good) return QList<int>();
      }
      return values.size() == n ? values : QList<int>();
    };
    const QList<int> widths = numbers(parts[1]);
    QList<int> order = numbers(parts[2]);
    const QList<int> visible = numbers(parts[3]);
    QList<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < sorted.size(); ++i) {
      // An order is usable only if it names each column once: 0,2,2 fails at position 1 and is
      // dropped.
      if (sorted[i] != i) order.clear();
    }

    QHeaderView* header = horizontalHeader();
    // Filled from the left, so a later move does not disturb the places already settled. The
    // current position is looked up each time because earlier moves shift it.
    for (int v = 0; v < order.size(); ++v) header->moveSection(header->visualIndex(order[v]), v);
    if (header->visualIndex(0) != 0) header->moveSection(header->visualIndex(0), 0);
    for (int c = 0; c < n; ++c) {
      // Shown first so that the width is set on a visible column; hiding it afterwards records
      // that width as the one to come back to. The row number is never hidden here.
      SetColumnVisible(c, true);
      if (!widths.isEmpty() && widths[c] > 0) header->resizeSection(c, widths[c]);
      if (!visible.isEmpty() && visible[c] == 0 && c != 0) SetColumnVisible(c, false);
    }
  }
  if (aSortCol >= 0 && aSortCol < n) sortByColumn(aSortCol, aSortAsc ? Qt::AscendingOrder : Qt::DescendingOrder);
}

int TGridView::SortColumn() const {
  const int c = horizontalHeader()->sortIndicatorSection();
  // Without a sort indicator the first real column is reported.
  return c >= 0 ? c : 1;
}

bool TGridView::SortAscending() const { return horizontalHeader()->sortIndicatorOrder() == Qt::AscendingOrder; }

bool TGridView::IsColumnVisible(int aColumn) const { return !horizontalHeader()->isSectionHidden(aColumn); }

void TGridView::SetColumnVisible(int aColumn, bool aVisible) {
  QHeaderView* header = horizontalHeader();
  if (aColumn < 0 || aColumn >= header->count()) return;
  // Acts only on a real change: hiding a column twice would otherwise overwrite its remembered
  // width with 0.
  if (!aVisible && !header->isSectionHidden(aColumn)) {
    FHiddenWidths[aColumn] = header->sectionSize(aColumn);
    header->setSectionHidden(aColumn, true);
  } else if (aVisible && header->isSectionHidden(aColumn)) {
    header->setSectionHidden(aColumn, false);
    if (FHiddenWidths.contains(aColumn)) header->resizeSection(aColumn, FHiddenWidths.take(aColumn));
  }
  // A hidden column is not searched, or rows would match on a text nobody can see.
  FProxy->SetColumnSearched(aColumn, aVisible);
  UpdateFrozenColumns();
}

void TGridView::KeepRowColumnInFront(int /*aLogical*/, int /*aOldVisual*/, int /*aNewVisual*/) {
  QHeaderView* header = horizontalHeader();
  // The move sends sectionMoved and so calls this method again; that inner call finds the column
  // in front and goes no further.
  if (header->visualIndex(0) != 0) header->moveSection(header->visualIndex(0), 0);
  UpdateFrozenColumns();
}

// Row 0 is the headers and row n is view row n - 1, so the export follows the current sorting and
// filter. Going past the last row returns nothing, which is how WriteExportFile knows to stop.
std::optional<QStringList> TGridView::RowTexts(int aRow) const {
  if (!FModel || aRow < 0 || aRow > DataRowCount()) return std::nullopt;
  const QHeaderView* header = horizontalHeader();
  const int row = aRow > 0 ? SourceRow(aRow - 1) : -1;
  QStringList texts;
  texts.reserve(header->count());
  // Goes from left to right as shown and leaves hidden columns out. The row number stays in front
  // as text 0, the one ExportLine skips.
  for (int v = 0; v < header->count(); ++v) {
    const int c = header->logicalIndex(v);
    if (header->isSectionHidden(c)) continue;
    texts.append(aRow == 0 ? FModel->Columns()[c].Header : FModel->ExportText(row, c));
  }
  return texts;
}

TGetRowCallback TGridView::RowSource() const {
  // Holds a bare pointer to the view, which must therefore outlive the callback.
  return [this](int aRow) { return RowTexts(aRow); };
}

void BuildColumnChooser(QMenu& aMenu, TGridView& aView, int aGroupSize) {
  // A menu built again drops its former entries, sub-menus and tick updater at once:
  // an updater left to a later deletion would still tick the entries just deleted
  // when the menu opens before the event loop has run.
  aMenu.clear();
  // Collected first and deleted afterwards, because deleting a child changes the list being
  // walked.
  QList<QObject*> former;
  for (QObject* child : aMenu.children()) {
    if (qobject_cast<QMenu*>(child) || child->objectName() == QLatin1String("columnChooser")) former.append(child);
  }
  qDeleteAll(former);
  auto* updater = new QObject(&aMenu);
  // The name is how the next build finds this object among the menu's children.
  updater->setObjectName(QStringLiteral("columnChooser"));
  const TGridModel* model = aView.GridModel();
  if (!model) return;
  struct Entry {
    int Column;
    QString Header;
  };
  QList<Entry> entries;
  // Starts at 1, so the row number is not offered for hiding.
  for (int c = 1; c < model->columnCount(); ++c) entries.append({c, model->Columns()[c].Header});

  QList<QAction*> actions;
  auto add = [&](QMenu& aTarget, const Entry& aEntry) {
    QAction* action = aTarget.addAction(aEntry.Header);
    action->setCheckable(true);
    action->setChecked(aView.IsColumnVisible(aEntry.Column));
    const int column = aEntry.Column;
    // Connected after the first tick is set, so building the menu does not change the view. Naming
    // the view as receiver ends the connection when the view is destroyed.
    QObject::connect(action, &QAction::toggled, &aView,
                     [&aView, column](bool aChecked) { aView.SetColumnVisible(column, aChecked); });
    actions.append(action);
    action->setData(column);
  };
  // Without a group size the entries stay in the model's order in one menu; with one they are
  // sorted by header into sub-menus.
  if (aGroupSize <= 0) {
    for (const Entry& e : entries) add(aMenu, e);
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.Header.compare(b.Header) < 0; });
    // With 25 columns and a group size of 10 the sub-menus hold 10, 10 and 5 entries, each titled
    // with its first and last header.
    for (qsizetype start = 0; start < entries.size(); start += aGroupSize) {
      const qsizetype end = std::min<qsizetype>(start + aGroupSize, entries.size());
      QMenu* sub = aMenu.addMenu(entries[start].Header + QStringLiteral("...") + entries[end - 1].Header);
      for (qsizetype i = start; i < end; ++i) add(*sub, entries[i]);
    }
  }
  // The ticks follow the columns' visibility, however it changed since.
  QObject::connect(&aMenu, &QMenu::aboutToShow, updater, [&aView, actions]() {
    for (QAction* action : actions) {
      // Blocks the toggled signal, so that refreshing a tick does not call SetColumnVisible in
      // return.
      const QSignalBlocker block(action);
      action->setChecked(aView.IsColumnVisible(action->data().toInt()));
    }
  });
}

}  // namespace vlm
