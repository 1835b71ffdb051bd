#pragma once

#include "model/records.h"
#include "model/wrappers.h"

#include <QStringList>
#include <QTreeWidget>

namespace vlm {

// The check list of groups in the user and profile dialogs: columns "Name" and
// "Description", sorted by name, one check box per group; a double-click toggles the
// item. Names compare without regard to case, as the service keeps them.
class TGroupCheckList : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TGroupCheckList(QWidget* aParent = nullptr);

  // Brings the list up to the service's groups: groups not listed yet are added
  // unchecked (descriptions are refreshed), items whose group is gone are removed.
  void Reload(const GroupArray& aGroups);
  // Checks the named groups (and unchecks the others).
  void SetCheckedGroups(const std::vector<std::string>& aGroups);
  void SetChecked(const QString& aGroup, bool aChecked);
  bool IsChecked(const QString& aGroup) const;
  QStringList Groups() const;
  QStringList CheckedGroups() const;
  void UncheckAll();

  QTreeWidgetItem* Find(const QString& aGroup) const;
};

// Whether a list of names holds a name, without regard to case.
bool ContainsNoCase(const std::vector<std::string>& aNames, const QString& aName);

}  // namespace vlm
