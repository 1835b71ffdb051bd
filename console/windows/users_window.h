#pragma once

#include "console/widgets/edit_dialog.h"
#include "console/widgets/list_window.h"
#include "model/records.h"
#include "model/wrappers.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRandomGenerator;

namespace vlm {

class TGroupCheckList;

// An 8-character password of digits and letters for the "Generate" button.
QString GenerateUserPassword(QRandomGenerator& aRandom);

// The service's users, with commands that put the selected users into groups, take
// them out, and change their security profile.
class TfUsers : public TListWindow {
  Q_OBJECT
 public:
  TfUsers(QWidget* aOwner, IConsoleClient* aService);

  // Shows the window modally; true when it was closed with OK.
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  // The groups and managed profiles of a user.
  QString KeyHint(const QString& aKey) override;
  TRecordGridModel<UserStructRecord>* Model() const { return FModel; }
  // A row's user as the edit dialog and the service take it: the stored hash and no
  // clear password, so that the password stays as it is.
  UserStructRecord RowUser(int aSourceRow) const;

  // The popup commands over the selected users.
  void AddSelectedToGroup(const QString& aGroup);
  void RemoveSelectedFromGroup(const QString& aGroup);
  void ChangeSelectedSecurityProfile(const QString& aProfile);

 protected:
  void FetchList() override;
  void DeleteKey(const QString& aKey) override;
  QString DeleteQuestion(const QString& aKey) const override;
  QString DeleteManyQuestion(int aCount) const override;
  QString AddRecord() override;
  QString ModifyRecord(int aSourceRow) override;
  void AddPopupItems(QMenu& aMenu) override;

 private:
  TRecordGridModel<UserStructRecord>* FModel;
};

// Adds a user (empty name) or changes one, with his groups.
class TfAddUser : public TEditDialog {
  Q_OBJECT
 public:
  TfAddUser(QWidget* aOwner, IConsoleClient* aService);

  // Shows the dialog modally; the name of the last user saved, or empty.
  static QString ShowForm(const UserStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService);

  // Loads the security profiles and groups and fills the fields; add mode when the
  // user name is empty. Failures of the service propagate.
  void Open(const UserStructRecord& aModify);
  QString Save() override;

  // Reload the lists from the service, keeping the selection and the checks.
  void ReloadSecurityProfiles();
  void ReloadGroups();
  // The buttons that create a security profile or a group on the spot.
  void NewSecurityProfileClicked();
  void NewGroupClicked();
  void GenerateClicked();

  // The selected security profile, or empty.
  QString SelectedSecurityProfile() const;
  const StringsArray& UsersGroups() const { return FUsersGroups; }
  const QString& OriginalPassword() const { return FOriginalPassword; }

  QLabel* lPassword = nullptr;
  QLineEdit* eName = nullptr;
  QLineEdit* eDescription = nullptr;
  QLineEdit* ePassword = nullptr;
  QPushButton* bGenerate = nullptr;
  QComboBox* cbRoles = nullptr;
  QComboBox* cbSecurityProfile = nullptr;
  QPushButton* bNewSecurityProfile = nullptr;
  TGroupCheckList* lvGroups = nullptr;
  QPushButton* bNewGroup = nullptr;

 protected:
  void ClearFields() override;
  QWidget* FirstModifyField() const override;

 private:
  void SelectSecurityProfile(const QString& aName);

  StringsArray FUsersGroups;
  QString FOriginalPassword;
};

}  // namespace vlm
