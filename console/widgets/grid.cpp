#include "console/widgets/grid.h"

#include <QHeaderView>
#include <QLocale>
#include <QMenu>

#include <algorithm>

namespace vlm {

namespace {

qint64 ObjectOf(const QAbstractItemModel& aModel, int aRow, int aColumn) {
  const QVariant v = aModel.index(aRow, aColumn).data(TGridModel::ObjectRole);
  return v.isValid() ? v.toLongLong() : 0;
}

}  // namespace

int CompareCellObjects(const QAbstractItemModel& aModel, int aColumn, int aRow1, int aRow2) {
  const qint64 a = ObjectOf(aModel, aRow1, aColumn);
  const qint64 b = ObjectOf(aModel, aRow2, aColumn);
  return a == b ? 0 : (a > b ? 1 : -1);
}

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

QString GridText(const std::string& aValue) { return QString::fromStdString(aValue); }

QString GridDateTimeText(TDateTime aUTC) {
  if (aUTC <= 1.0) return QString();
  return QString::fromStdString(FormatLocaleDateTime(UTCToLocal(aUTC)));
}

// ---- TGridModel ----

TGridModel::TGridModel(QObject* aParent) : QAbstractTableModel(aParent) {
  FColumns.append(
      TGridColumn{QStringLiteral("Row"), QStringLiteral("Row"), TGridSort::Object, Qt::AlignRight | Qt::AlignVCenter});
}

int TGridModel::rowCount(const QModelIndex& aParent) const { return aParent.isValid() ? 0 : RecordCount(); }

int TGridModel::columnCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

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
  if (aColumn == 0) return TGridCell{QString::number(aRow + 1), aRow + 1, {}};
  return RecordCell(aRow, aColumn);
}

QString TGridModel::ShownText(int aRow, int aColumn) const {
  const QString text = Cell(aRow, aColumn).Text;
  if (aColumn < 0 || aColumn >= FColumns.size() || !FColumns[aColumn].Secret || FSecretsShown || text.isEmpty()) {
    return text;
  }
  const int prefix = FColumns[aColumn].SecretPrefix;
  if (prefix <= 0) return QString(8, QChar(0x2022));
  return text.size() <= prefix ? text : text.left(prefix) + QChar(0x2026);
}

void TGridModel::SetSecret(int aColumn, int aPrefix) {
  if (aColumn <= 0 || aColumn >= FColumns.size()) return;
  FColumns[aColumn].Secret = true;
  FColumns[aColumn].SecretPrefix = aPrefix;
}

bool TGridModel::HasSecrets() const {
  return std::any_of(FColumns.begin(), FColumns.end(), [](const TGridColumn& c) { return c.Secret; });
}

void TGridModel::SetSecretsShown(bool aShown) {
  if (FSecretsShown == aShown) return;
  FSecretsShown = aShown;
  if (RecordCount() > 0) emit dataChanged(index(0, 0), index(RecordCount() - 1, columnCount() - 1), {Qt::DisplayRole});
}

QVariant TGridModel::data(const QModelIndex& aIndex, int aRole) const {
  if (!aIndex.isValid() || aIndex.row() >= RecordCount() || aIndex.column() >= FColumns.size()) return {};
  switch (aRole) {
    case Qt::DisplayRole:
      return ShownText(aIndex.row(), aIndex.column());
    case Qt::CheckStateRole: {
      const TGridCell cell = Cell(aIndex.row(), aIndex.column());
      if (!cell.Check) return {};
      return *cell.Check ? Qt::Checked : Qt::Unchecked;
    }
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
      return !model->Cell(aLeft.row(), column).Check.value_or(false) &&
             model->Cell(aRight.row(), column).Check.value_or(false);
  }
  return false;
}

// ---- TGridView ----

TGridView::TGridView(QWidget* aParent) : QTableView(aParent), FProxy(new TGridSortProxy(this)) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAlternatingRowColors(true);
  setWordWrap(false);
  verticalHeader()->setVisible(false);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSortIndicatorShown(true);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &TGridView::KeepRowColumnInFront);
}

void TGridView::SetGridModel(TGridModel* aModel) {
  FModel = aModel;
  FProxy->setSourceModel(aModel);
  setModel(FProxy);
}

int TGridView::SourceRow(int aViewRow) const { return FProxy->mapToSource(FProxy->index(aViewRow, 0)).row(); }

int TGridView::DataRowCount() const { return FProxy->rowCount(); }

void TGridView::PrepareGrid() {
  resizeColumnsToContents();
  QHeaderView* header = horizontalHeader();
  for (int c = 0; c < header->count(); ++c) header->resizeSection(c, header->sectionSize(c) + 4);
  // Enabling sorting sorts at once by the indicator: start it at the Row column ascending.
  header->setSortIndicator(0, Qt::AscendingOrder);
  setSortingEnabled(true);
}

QString TGridView::GridStateText() const {
  const QHeaderView* header = horizontalHeader();
  const int n = FModel ? FModel->columnCount() : 0;
  QStringList widths, order, visible;
  for (int c = 0; c < n; ++c) {
    const bool hidden = header->isSectionHidden(c);
    widths.append(
        QString::number(hidden ? FHiddenWidths.value(c, header->defaultSectionSize()) : header->sectionSize(c)));
    order.append(QString::number(header->logicalIndex(c)));
    visible.append(hidden ? QStringLiteral("0") : QStringLiteral("1"));
  }
  return QString::number(n) + u'#' + widths.join(u',') + u'#' + order.join(u',') + u'#' + visible.join(u',');
}

void TGridView::RestoreGridState(const QString& aState, int aSortCol, bool aSortAsc) {
  const int n = FModel ? FModel->columnCount() : 0;
  const QStringList parts = aState.split(u'#');
  bool ok = false;
  if (aState.contains(u'#') && parts[0].trimmed().toInt(&ok) == n && ok && parts.size() >= 4) {
    auto numbers = [n](const QString& aText) {
      QList<int> values;
      for (const QString& piece : aText.split(u',')) {
        bool good = false;
        values.append(piece.trimmed().toInt(&good));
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
      if (sorted[i] != i) order.clear();
    }

    QHeaderView* header = horizontalHeader();
    for (int v = 0; v < order.size(); ++v) header->moveSection(header->visualIndex(order[v]), v);
    if (header->visualIndex(0) != 0) header->moveSection(header->visualIndex(0), 0);
    for (int c = 0; c < n; ++c) {
      SetColumnVisible(c, true);
      if (!widths.isEmpty() && widths[c] > 0) header->resizeSection(c, widths[c]);
      if (!visible.isEmpty() && visible[c] == 0 && c != 0) SetColumnVisible(c, false);
    }
  }
  if (aSortCol >= 0 && aSortCol < n) sortByColumn(aSortCol, aSortAsc ? Qt::AscendingOrder : Qt::DescendingOrder);
}

int TGridView::SortColumn() const {
  const int c = horizontalHeader()->sortIndicatorSection();
  return c >= 0 ? c : 1;
}

bool TGridView::SortAscending() const { return horizontalHeader()->sortIndicatorOrder() == Qt::AscendingOrder; }

bool TGridView::IsColumnVisible(int aColumn) const { return !horizontalHeader()->isSectionHidden(aColumn); }

void TGridView::SetColumnVisible(int aColumn, bool aVisible) {
  QHeaderView* header = horizontalHeader();
  if (aColumn < 0 || aColumn >= header->count()) return;
  if (!aVisible && !header->isSectionHidden(aColumn)) {
    FHiddenWidths[aColumn] = header->sectionSize(aColumn);
    header->setSectionHidden(aColumn, true);
  } else if (aVisible && header->isSectionHidden(aColumn)) {
    header->setSectionHidden(aColumn, false);
    if (FHiddenWidths.contains(aColumn)) header->resizeSection(aColumn, FHiddenWidths.take(aColumn));
  }
}

void TGridView::KeepRowColumnInFront(int /*aLogical*/, int /*aOldVisual*/, int /*aNewVisual*/) {
  QHeaderView* header = horizontalHeader();
  if (header->visualIndex(0) != 0) header->moveSection(header->visualIndex(0), 0);
}

std::optional<QStringList> TGridView::RowTexts(int aRow) const {
  if (!FModel || aRow < 0 || aRow > DataRowCount()) return std::nullopt;
  const QHeaderView* header = horizontalHeader();
  QStringList texts;
  for (int v = 0; v < header->count(); ++v) {
    const int c = header->logicalIndex(v);
    if (header->isSectionHidden(c)) continue;
    if (aRow == 0) {
      texts.append(FModel->Columns()[c].Header);
      continue;
    }
    const int row = SourceRow(aRow - 1);
    const TGridCell cell = FModel->Cell(row, c);
    if (cell.Check && cell.Text.isEmpty()) {
      texts.append(*cell.Check ? QStringLiteral("True") : QStringLiteral("False"));
    } else {
      texts.append(FModel->ShownText(row, c));
    }
  }
  return texts;
}

TGetRowCallback TGridView::RowSource() const {
  return [this](int aRow) { return RowTexts(aRow); };
}

void BuildColumnChooser(QMenu& aMenu, TGridView& aView, int aGroupSize) {
  // A menu built again drops its former entries, sub-menus and tick updater at once:
  // an updater left to a later deletion would still tick the entries just deleted
  // when the menu opens before the event loop has run.
  aMenu.clear();
  QList<QObject*> former;
  for (QObject* child : aMenu.children()) {
    if (qobject_cast<QMenu*>(child) || child->objectName() == QLatin1String("columnChooser")) former.append(child);
  }
  qDeleteAll(former);
  auto* updater = new QObject(&aMenu);
  updater->setObjectName(QStringLiteral("columnChooser"));
  const TGridModel* model = aView.GridModel();
  if (!model) return;
  struct Entry {
    int Column;
    QString Header;
  };
  QList<Entry> entries;
  for (int c = 1; c < model->columnCount(); ++c) entries.append({c, model->Columns()[c].Header});

  QList<QAction*> actions;
  auto add = [&](QMenu& aTarget, const Entry& aEntry) {
    QAction* action = aTarget.addAction(aEntry.Header);
    action->setCheckable(true);
    action->setChecked(aView.IsColumnVisible(aEntry.Column));
    const int column = aEntry.Column;
    QObject::connect(action, &QAction::toggled, &aView,
                     [&aView, column](bool aChecked) { aView.SetColumnVisible(column, aChecked); });
    actions.append(action);
    action->setData(column);
  };
  if (aGroupSize <= 0) {
    for (const Entry& e : entries) add(aMenu, e);
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.Header.compare(b.Header) < 0; });
    for (qsizetype start = 0; start < entries.size(); start += aGroupSize) {
      const qsizetype end = std::min<qsizetype>(start + aGroupSize, entries.size());
      QMenu* sub = aMenu.addMenu(entries[start].Header + QStringLiteral("...") + entries[end - 1].Header);
      for (qsizetype i = start; i < end; ++i) add(*sub, entries[i]);
    }
  }
  // The ticks follow the columns' visibility, however it changed since.
  QObject::connect(&aMenu, &QMenu::aboutToShow, updater, [&aView, actions]() {
    for (QAction* action : actions) {
      const QSignalBlocker block(action);
      action->setChecked(aView.IsColumnVisible(action->data().toInt()));
    }
  });
}

}  // namespace vlm
