/*
 * Keeps a flat tree of named groups whose check boxes hold the user's choice. Reload merges a new
 * set of groups into the rows already there, so checks survive it, and the setters and getters
 * work on whatever rows are listed at that moment. The group's name in column 0 is the only key;
 * the index of a row is not kept, because sorting moves rows.
 */
#include "console/widgets/group_check_list.h"

#include <QCoreApplication>
#include <QHeaderView>

namespace vlm {

bool ContainsNoCase(const std::vector<std::string>& aNames, const QString& aName) {
  for (const std::string& name : aNames) {
    if (QString::fromStdString(name).compare(aName, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

TGroupCheckList::TGroupCheckList(QWidget* aParent) : QTreeWidget(aParent) {
  setObjectName(QStringLiteral("lvGroups"));
  setColumnCount(2);
  setHeaderLabels({QCoreApplication::translate("TGroupCheckList", "Name"),
                   QCoreApplication::translate("TGroupCheckList", "Description")});
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  header()->setStretchLastSection(true);
  header()->resizeSection(0, 200);
  // A double-click toggles the item; the check box alone would need a second click.
  setExpandsOnDoubleClick(false);
  connect(this, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem* aItem, int) {
    aItem->setCheckState(0, aItem->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  });
}

QTreeWidgetItem* TGroupCheckList::Find(const QString& aGroup) const {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (item->text(0).compare(aGroup, Qt::CaseInsensitive) == 0) return item;
  }
  return nullptr;
}

// Rows that stay keep their check state: existing items are updated in place, not rebuilt. Two
// records whose names differ only in case end up as one row, which shows the description of the
// later one.
void TGroupCheckList::Reload(const GroupArray& aGroups) {
  // Counts down because taking out row i shifts the rows behind it; counting up would skip the row
  // after each removal.
  for (int i = topLevelItemCount() - 1; i >= 0; --i) {
    bool exists = false;
    for (const GroupStructRecord& g : aGroups) {
      if (QString::fromStdString(g.Name).compare(topLevelItem(i)->text(0), Qt::CaseInsensitive) == 0) {
        exists = true;
        break;
      }
    }
    // takeTopLevelItem hands the item over to the caller, so it has to be deleted here.
    if (!exists) delete takeTopLevelItem(i);
  }
  for (const GroupStructRecord& g : aGroups) {
    const QString name = QString::fromStdString(g.Name);
    QTreeWidgetItem* item = Find(name);
    if (!item) {
      item = new QTreeWidgetItem(this, QStringList{name, QString()});
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
      item->setCheckState(0, Qt::Unchecked);
    }
    item->setText(1, QString::fromStdString(g.Description));
  }
  // Brings back the order by name even if the user had sorted by description with a click on the
  // header.
  sortItems(0, Qt::AscendingOrder);
}

void TGroupCheckList::SetCheckedGroups(const std::vector<std::string>& aGroups) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    item->setCheckState(0, ContainsNoCase(aGroups, item->text(0)) ? Qt::Checked : Qt::Unchecked);
  }
}

// A group that is not listed is passed over silently, and IsChecked reports it as unchecked.
void TGroupCheckList::SetChecked(const QString& aGroup, bool aChecked) {
  if (QTreeWidgetItem* item = Find(aGroup)) item->setCheckState(0, aChecked ? Qt::Checked : Qt::Unchecked);
}

bool TGroupCheckList::IsChecked(const QString& aGroup) const {
  const QTreeWidgetItem* item = Find(aGroup);
  return item && item->checkState(0) == Qt::Checked;
}

QStringList TGroupCheckList::Groups() const {
  QStringList groups;
  for (int i = 0; i < topLevelItemCount(); ++i) groups.append(topLevelItem(i)->text(0));
  return groups;
}

QStringList TGroupCheckList::CheckedGroups() const {
  QStringList groups;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    if (topLevelItem(i)->checkState(0) == Qt::Checked) groups.append(topLevelItem(i)->text(0));
  }
  return groups;
}

void TGroupCheckList::UncheckAll() {
  for (int i = 0; i < topLevelItemCount(); ++i) topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

}  // namespace vlm
