#pragma once

#include "console/widgets/edit_dialog.h"
#include "console/widgets/list_window.h"
#include "model/records.h"
#include "model/wrappers.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vlm {

class TGroupCheckList;

// The managed profiles the backup program published: deleted here, marked for
// deletion on the clients, and given to groups. New profiles are uploaded, not added.
class TfProfiles : public TListWindow {
  Q_OBJECT
 public:
  TfProfiles(QWidget* aOwner, IConsoleClient* aService);

  // Shows the window modally; true when it was closed with OK.
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  // The size and groups of a profile.
  QString KeyHint(const QString& aKey) override;
  TRecordGridModel<ProfileStructRecord>* Model() const { return FModel; }

  // The popup commands over the selected profiles.
  void AddSelectedToGroup(const QString& aGroup);
  void RemoveSelectedFromGroup(const QString& aGroup);

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString DeleteQuestion(const QString& aKey) const override;
  QString DeleteManyQuestion(int aCount) const override;
  QString ModifyRecord(int aSourceRow) override;
  void AddPopupItems(QMenu& aMenu) override;

 private:
  TRecordGridModel<ProfileStructRecord>* FModel;
};

// The deletion mark and the groups of one managed profile.
class TfAddProfile : public TEditDialog {
  Q_OBJECT
 public:
  TfAddProfile(QWidget* aOwner, IConsoleClient* aService);

  // Shows the dialog for a profile (nothing for an empty name); the profile's name
  // when it was saved, or empty.
  static QString ShowForm(const ProfileStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService);

  // Loads the groups and the profile's links and fills the fields. Failures of the
  // service propagate.
  void Open(const ProfileStructRecord& aModify);
  QString Save() override;
  void ReloadGroups();
  void NewGroupClicked();

  const StringsArray& ProfilesGroups() const { return FProfilesGroups; }

  QLabel* lUpload = nullptr;
  QLineEdit* eName = nullptr;
  QLineEdit* eDescription = nullptr;
  QCheckBox* cbImportSchedule = nullptr;
  QCheckBox* cbMarkForDeletion = nullptr;
  TGroupCheckList* lvGroups = nullptr;
  QPushButton* bNewGroup = nullptr;

 protected:
  void ClearFields() override {}
  QWidget* FirstModifyField() const override;

 private:
  StringsArray FProfilesGroups;
};

}  // namespace vlm
