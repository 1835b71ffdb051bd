/*
 * Lists the service's users and edits them, one at a time in a dialog or several at once from the
 * popup menu. TfUsers loads the records into its grid and hands adding and modifying to TfAddUser,
 * where an empty user name means a new user. The dialog loads the profiles and groups before it
 * fills its fields, and saves the user before the group memberships. Most changes answer with a
 * message that is empty on success, while leaving a group answers with a bool. The stored password
 * hash travels with the record, so that an unchanged password can be told from a new one.
 */
#include "console/windows/users_window.h"

#include "console/client/console_client.h"
#include "console/widgets/group_check_list.h"
#include "console/windows/groups_window.h"
#include "console/windows/security_profiles_window.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfUsers", aText); }

QString Qs(const std::string& aText) { return QString::fromStdString(aText); }

}  // namespace

// Makes eight characters, each from two draws: the first picks the kind, the second the character.
// Of the values 0 to 99, 0 to 33 give a digit, 45 to 66 a capital and the rest a small letter,
// which is 34, 22 and 44 in a hundred. So 40 and 70 both lead to a small letter, and no kind is
// certain to occur in a password.
QString GenerateUserPassword(QRandomGenerator& aRandom) {
  QString password;
  for (int i = 0; i < 8; ++i) {
    const int r = static_cast<int>(aRandom.bounded(100));
    if (r < 34) {
      password += QChar(u'0' + static_cast<char16_t>(aRandom.bounded(10)));
    } else if (r >= 45 && r <= 66) {
      password += QChar(u'A' + static_cast<char16_t>(aRandom.bounded(26)));
    } else {
      password += QChar(u'a' + static_cast<char16_t>(aRandom.bounded(26)));
    }
  }
  return password;
}

// ---- TfUsers ----

TfUsers::TfUsers(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{QStringLiteral("fUsers"), QStringLiteral("sUsers"), Tr("Users"), 1900,
                                     QSize(720, 339), true, true, true, true, true}),
      FModel(new TRecordGridModel<UserStructRecord>) {
  // The column goes before the headers are set, because ColumnOf must give the positions that hold
  // after the removal.
  FModel->RemoveColumn(QStringLiteral("ClearPassword"));
  const std::pair<const char*, QString> headers[] = {
      {"Username", Tr("Username")},
      {"Description", Tr("Description")},
      {"MD5Password", Tr("Hashed Password")},
      {"Roles", Tr("Roles")},
      {"SecurityProfile", Tr("Security Profile")},
      {"LastLogin", Tr("Last Login")},
      {"LastAddress", Tr("Last I.P. Address")},
  };
  for (const auto& [field, header] : headers) FModel->SetHeader(FModel->ColumnOf(QLatin1String(field)), header);
  // The hashes show only on demand (the popup's "Show" entry).
  FModel->SetSecret(FModel->ColumnOf(QStringLiteral("MD5Password")), 0);
  SetGridModel(FModel);
}

bool TfUsers::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfUsers window(aOwner, aService);
  return window.exec() == QDialog::Accepted;
}

void TfUsers::FetchList() { FModel->SetRecords(FService->GetUsers().Items()); }

void TfUsers::DeleteKey(const QString& aKey) { FService->DeleteUser(aKey.toStdString()); }

QString TfUsers::DeleteQuestion(const QString& aKey) const {
  return Tr("Are you sure you want to delete the user %1 ?").arg(aKey);
}

QString TfUsers::DeleteManyQuestion(int aCount) const {
  return Tr("Are you sure you want to delete the %1 selected users?").arg(aCount);
}

// Copies the fields that a change sends back, from a row of the source model, not of the sorted or
// filtered view. ClearPassword stays empty and the hash is taken along, the same form that Save
// uses for an unchanged password. LastLogin gets a fixed value instead of the row's own.
UserStructRecord TfUsers::RowUser(int aSourceRow) const {
  const UserStructRecord& row = FModel->Record(aSourceRow);
  UserStructRecord user;
  user.Username = row.Username;
  user.Description = row.Description;
  user.MD5Password = row.MD5Password;
  user.Roles = row.Roles;
  user.SecurityProfile = row.SecurityProfile;
  user.LastLogin = 1.0;
  return user;
}

QString TfUsers::AddRecord() { return TfAddUser::ShowForm(UserStructRecord{}, this, FService); }

QString TfUsers::ModifyRecord(int aSourceRow) { return TfAddUser::ShowForm(RowUser(aSourceRow), this, FService); }

// Groups and profiles are fetched anew each time the items are added, so the submenus show the
// current names. An empty list gets no submenu.
void TfUsers::AddPopupItems(QMenu& aMenu) {
  std::vector<TPopupChoice> groups;
  for (const GroupStructRecord& g : FService->GetGroups()) groups.push_back({g.Name, g.Description});
  if (!groups.empty()) {
    AddChoiceMenu(this, aMenu, Tr("Add to group..."), QStringLiteral("miAddToGroup"), groups,
                  [this](const QString& aGroup) { AddSelectedToGroup(aGroup); });
    AddChoiceMenu(this, aMenu, Tr("Remove from group..."), QStringLiteral("miRemoveFromGroup"), groups,
                  [this](const QString& aGroup) { RemoveSelectedFromGroup(aGroup); });
  }
  std::vector<TPopupChoice> profiles;
  for (const SecurityStructRecord& p : FService->GetSecurityProfiles())
    profiles.push_back({p.ProfileName, p.Description});
  if (!profiles.empty()) {
    AddChoiceMenu(this, aMenu, Tr("Change security profile..."), QStringLiteral("miChangeSecurityProfile"), profiles,
                  [this](const QString& aProfile) { ChangeSelectedSecurityProfile(aProfile); });
  }
}

// Adds the selected users one by one. A refusal is checked against the user's actual groups before
// it counts as an error, and the loop ends early when Report returns false. Users added before
// that stay in the group.
void TfUsers::AddSelectedToGroup(const QString& aGroup) {
  TBatchErrors errors(this);
  const std::string group = aGroup.toStdString();
  for (const QString& user : SelectedKeys()) {
    const std::string message = FService->AddUserToGroup(user.toStdString(), group);
    if (message.empty()) continue;
    // A user who is in the group already is what was asked for.
    if (ContainsNoCase(FService->UsersGroups(user.toStdString()).Items(), aGroup)) continue;
    if (!errors.Report(Tr("Unable to add %1 to the group %2: %3").arg(user, aGroup, Qs(message)))) break;
  }
}

void TfUsers::RemoveSelectedFromGroup(const QString& aGroup) {
  TBatchErrors errors(this);
  const std::string group = aGroup.toStdString();
  for (const QString& user : SelectedKeys()) {
    if (FService->DeleteUserFromGroup(user.toStdString(), group)) continue;
    // The service gives no reason for a refusal, so the membership decides: a user who is not in
    // the group needs no removal and is passed over silently.
    if (!ContainsNoCase(FService->UsersGroups(user.toStdString()).Items(), aGroup)) continue;
    if (!errors.Report(Tr("Unable to remove %1 from the group %2").arg(user, aGroup))) break;
  }
}

// Sends the whole record of each selected user with only the profile replaced. Users who have the
// profile already, in whatever case it is written, are skipped: with "Admin" chosen, a row showing
// "admin" sends nothing.
void TfUsers::ChangeSelectedSecurityProfile(const QString& aProfile) {
  TBatchErrors errors(this);
  bool sent = false;
  for (const int row : SelectedSourceRows()) {
    UserStructRecord user = RowUser(row);
    if (Qs(user.SecurityProfile).compare(aProfile, Qt::CaseInsensitive) == 0) continue;
    user.SecurityProfile = aProfile.toStdString();
    // Set before the call, so the list is loaded again even when the service refuses the change.
    // The loading waits until after the loop, because the row numbers belong to the records now in
    // the model.
    sent = true;
    const std::string message = FService->ModifyUser(user);
    if (message.empty()) continue;
    if (!errors.Report(
            Tr("Unable to change security profile for %1 to %2: %3").arg(Qs(user.Username), aProfile, Qs(message)))) {
      break;
    }
  }
  if (sent) LoadList();
}

QString TfUsers::KeyHint(const QString& aKey) {
  const std::string user = aKey.toStdString();
  const StringsArray groups = FService->UsersGroups(user);
  const StringsArray profiles = FService->UsersProfiles2(user);
  // Joins the two lines of the hint; trimmed() takes the white space off both ends of the result.
  // The service is asked twice for each hint.
  return (NamesHintLine(groups.Items(), Tr("User belongs to %1 groups: "), Tr("User belongs to no groups.")) +
          NamesHintLine(profiles.Items(), Tr("User has %1 managed profiles: "), Tr("User has no managed profiles.")))
      .trimmed();
}

// ---- TfAddUser ----

TfAddUser::TfAddUser(QWidget* aOwner, IConsoleClient* aService)
    : TEditDialog(aOwner, aService,
                  TEditDialogOptions{QStringLiteral("fAddUser"), Tr("Users"), 1900, QSize(600, 460), true}) {
  eName = new QLineEdit(this);
  eName->setObjectName(QStringLiteral("eName"));
  eDescription = new QLineEdit(this);
  eDescription->setObjectName(QStringLiteral("eDescription"));

  ePassword = new QLineEdit(this);
  ePassword->setObjectName(QStringLiteral("ePassword"));
  ePassword->setEchoMode(QLineEdit::Password);
  ePassword->setToolTip(Tr("To change the password enter a new password. It will be automatically hashed."));
  QAction* reveal =
      ePassword->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QLineEdit::TrailingPosition);
  reveal->setCheckable(true);
  reveal->setToolTip(Tr("Show the password"));
  connect(reveal, &QAction::toggled, ePassword,
          [this](bool aShow) { ePassword->setEchoMode(aShow ? QLineEdit::Normal : QLineEdit::Password); });
  bGenerate = new QPushButton(Tr("Generate"), this);
  bGenerate->setObjectName(QStringLiteral("bGenerate"));
  bGenerate->setToolTip(Tr("Click to generate a random password."));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
  // this one and replace the password.
  bGenerate->setAutoDefault(false);

  cbRoles = new QComboBox(this);
  cbRoles->setObjectName(QStringLiteral("cbRoles"));
  cbRoles->setEditable(true);
  cbRoles->addItem(QStringLiteral("admin"));
  // A combo box selects the first item added to it when it was empty. Without the reset, every new
  // user would start out with the role "admin".
  cbRoles->setCurrentIndex(-1);
  cbRoles->setEditText(QString());

  // The security profiles with their descriptions beside the names.
  cbSecurityProfile = new QComboBox(this);
  cbSecurityProfile->setObjectName(QStringLiteral("cbSecurityProfile"));
  auto* profiles = new QStandardItemModel(0, 2, cbSecurityProfile);
  auto* profileView = new QTreeView(cbSecurityProfile);
  profileView->setHeaderHidden(true);
  profileView->setRootIsDecorated(false);
  profileView->setAllColumnsShowFocus(true);
  profileView->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The popup may be wider than the box itself, which leaves room for the description column.
  profileView->setMinimumWidth(420);
  // The two-column model has to be in place before the header is set up below, since section 0
  // exists only once the view has a model with columns.
  cbSecurityProfile->setModel(profiles);
  cbSecurityProfile->setView(profileView);
  profileView->header()->setStretchLastSection(true);
  profileView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  bNewSecurityProfile = new QPushButton(QStringLiteral("+"), this);
  bNewSecurityProfile->setObjectName(QStringLiteral("bNewSecurityProfile"));
  bNewSecurityProfile->setToolTip(Tr("Create a new security profile"));
  bNewSecurityProfile->setAutoDefault(false);
  // The width follows from the height, which keeps the button nearly square in any style: a height
  // of 24 gives a width of 32.
  bNewSecurityProfile->setFixedWidth(bNewSecurityProfile->sizeHint().height() + 8);

  lvGroups = new TGroupCheckList(this);
  bNewGroup = new QPushButton(Tr("Create Group"), this);
  bNewGroup->setObjectName(QStringLiteral("bNewGroup"));
  bNewGroup->setAutoDefault(false);

  // The buddy receives the focus when the label's shortcut, the letter after "&", is pressed.
  auto label = [this](const QString& aCaption, QWidget* aBuddy) {
    auto* l = new QLabel(aCaption, this);
    l->setBuddy(aBuddy);
    return l;
  };
  auto* grid = new QGridLayout;
  grid->addWidget(label(Tr("User &Name"), eName), 0, 0);
  grid->addWidget(eName, 0, 1, 1, 2);
  grid->addWidget(label(Tr("User &Description"), eDescription), 1, 0);
  grid->addWidget(eDescription, 1, 1, 1, 2);
  // This label is kept in a member because Open and ClearFields change its caption.
  lPassword = label(Tr("Password"), ePassword);
  grid->addWidget(lPassword, 2, 0);
  grid->addWidget(ePassword, 2, 1);
  grid->addWidget(bGenerate, 2, 2);
  grid->addWidget(label(Tr("Roles"), cbRoles), 3, 0);
  grid->addWidget(cbRoles, 3, 1, 1, 2);
  grid->addWidget(label(Tr("Security Profile"), cbSecurityProfile), 4, 0);
  auto* profileRow = new QHBoxLayout;
  profileRow->addWidget(cbSecurityProfile, 1);
  profileRow->addWidget(bNewSecurityProfile);
  grid->addLayout(profileRow, 4, 1, 1, 2);
  grid->addWidget(label(Tr("Groups"), lvGroups), 5, 0, Qt::AlignTop);
  grid->addWidget(lvGroups, 5, 1, 1, 2);
  auto* groupRow = new QHBoxLayout;
  groupRow->addStretch();
  groupRow->addWidget(bNewGroup);
  grid->addLayout(groupRow, 6, 1, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(5, 1);
  Body()->addLayout(grid);
  SetKeyField(eName);

  connect(bGenerate, &QPushButton::clicked, this, &TfAddUser::GenerateClicked);
  connect(bNewSecurityProfile, &QPushButton::clicked, this,
          [this] { RunGuarded(this, [this] { NewSecurityProfileClicked(); }); });
  connect(bNewGroup, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { NewGroupClicked(); }); });
}

QString TfAddUser::ShowForm(const UserStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService) {
  TfAddUser dialog(aOwner, aService);
  dialog.Open(aModify);
  dialog.exec();
  return dialog.Changed();
}

// Fills the dialog for a new or an existing user. The lists come first, as a profile can only be
// selected once its row exists. The busy cursor covers just the loading in the inner block.
void TfAddUser::Open(const UserStructRecord& aModify) {
  {
    const TBusyCursor busy;
    ReloadSecurityProfiles();
    ReloadGroups();
  }
  const bool modify = !aModify.Username.empty();
  // The memberships as the service knows them. Save compares the check marks with this list, so it
  // must describe the user being shown and be empty for a new one.
  FUsersGroups.Clear();
  if (modify) FUsersGroups = FService->UsersGroups(aModify.Username);
  lvGroups->SetCheckedGroups(FUsersGroups.Items());
  eName->setText(Qs(aModify.Username));
  eDescription->setText(Qs(aModify.Description));
  // For an existing user the password box holds the stored hash. Save compares the box with this
  // copy to find out whether a new password was typed.
  FOriginalPassword = modify ? Qs(aModify.MD5Password) : QString();
  ePassword->setText(FOriginalPassword);
  lPassword->setText(modify ? Tr("Hashed Password") : Tr("Password"));
  cbRoles->setEditText(Qs(aModify.Roles));
  SelectSecurityProfile(Qs(aModify.SecurityProfile));
  SetModifyMode(modify);
}

void TfAddUser::SelectSecurityProfile(const QString& aName) {
  // MatchFixedString ignores case. findText gives -1 for a name that is not in the list, so an
  // unknown profile leaves the box without a selection, and saving then sends an empty profile.
  cbSecurityProfile->setCurrentIndex(aName.isEmpty() ? -1 : cbSecurityProfile->findText(aName, Qt::MatchFixedString));
}

QString TfAddUser::SelectedSecurityProfile() const {
  return cbSecurityProfile->currentIndex() < 0 ? QString() : cbSecurityProfile->currentText();
}

// Rebuilds the rows and keeps the selection by name, since removing the rows loses the current
// index. A profile that has gone in the meantime ends up as no selection.
void TfAddUser::ReloadSecurityProfiles() {
  const QString selected = SelectedSecurityProfile();
  const SecurityArray profiles = FService->GetSecurityProfiles();
  auto* model = static_cast<QStandardItemModel*>(cbSecurityProfile->model());
  model->removeRows(0, model->rowCount());
  for (const SecurityStructRecord& p : profiles) {
    auto* name = new QStandardItem(Qs(p.ProfileName));
    auto* description = new QStandardItem(Qs(p.Description));
    name->setToolTip(Qs(p.Description));
    // A disabled item cannot be picked, so only the name in the first column can become the
    // current text.
    description->setEnabled(false);
    model->appendRow({name, description});
  }
  // Needed even when nothing was selected before: the first row added to the empty box becomes
  // current by itself, and an empty name sets the index back to -1.
  SelectSecurityProfile(selected);
}

void TfAddUser::ReloadGroups() { lvGroups->Reload(FService->GetGroups()); }

void TfAddUser::NewSecurityProfileClicked() {
  // The list is loaded again only when the dialog returns a name. The profile selected before
  // stays selected; the new one is merely offered.
  if (!TfAddSecurityProfile::ShowForm(SecurityStructRecord{}, this, FService).isEmpty()) ReloadSecurityProfiles();
}

void TfAddUser::NewGroupClicked() {
  if (!TfAddGroup::ShowForm(GroupStructRecord{}, this, FService).isEmpty()) ReloadGroups();
}

// Draws from the operating system's generator. The text then differs from the stored hash, so Save
// treats it as a new clear password. It stays masked unless the reveal action is on.
void TfAddUser::GenerateClicked() { ePassword->setText(GenerateUserPassword(*QRandomGenerator::system())); }

// Saves the user first, then the differences in his groups. If the user is refused, that message
// is returned at once and neither the groups nor FChanged are touched. Otherwise the result holds
// one line for each group that failed, and is empty when all went well.
QString TfAddUser::Save() {
  UserStructRecord user;
  user.Username = eName->text().toStdString();
  user.Description = eDescription->text().toStdString();
  // The text goes in as a clear password at first; the comparison below moves it to the hash field
  // if it is the unchanged hash. A typed "abc" thus leaves ClearPassword "abc" and MD5Password
  // empty.
  user.ClearPassword = ePassword->text().toStdString();
  user.Roles = cbRoles->currentText().toStdString();
  user.SecurityProfile = SelectedSecurityProfile().toStdString();
  user.LastLogin = 1.0;

  std::string message;
  if (ModifyMode()) {
    if (ePassword->text() == FOriginalPassword) {
      // The box still shows the stored hash: the password stays.
      user.MD5Password = user.ClearPassword;
      user.ClearPassword.clear();
    }
    message = FService->ModifyUser(user);
  } else {
    message = FService->AddUser(user);
  }
  if (!message.empty()) return Qs(message);

  // Set before the groups are handled: the user is stored by now, even if a membership fails.
  FChanged = eName->text();
  const QString name = eName->text();
  QString lines;
  auto inGroups = [this](const QString& aGroup) { return ContainsNoCase(FUsersGroups.Items(), aGroup); };
  // Only differences are sent. With memberships A and B and check marks at B and C, C is added, A
  // is removed and B causes no call. Groups that are not in the check list are left alone.
  for (const QString& group : lvGroups->Groups()) {
    const bool checked = lvGroups->IsChecked(group);
    if (checked && !inGroups(group)) {
      const std::string reply = FService->AddUserToGroup(user.Username, group.toStdString());
      if (reply.empty()) {
        // The local list follows each success, so another OK after a partial failure repeats only
        // the changes that failed.
        FUsersGroups.Add(group.toStdString());
      } else {
        lines += Tr("Unable to add %1 to the group %2: %3").arg(name, group, Qs(reply)) + QStringLiteral("\r\n");
      }
    } else if (!checked && ModifyMode() && inGroups(group)) {
      if (FService->DeleteUserFromGroup(user.Username, group.toStdString())) {
        auto& items = FUsersGroups.Items();
        // Compares without case, like inGroups, so the entry goes even if the service spells the
        // group differently from the check list.
        std::erase_if(items, [&](const std::string& g) { return Qs(g).compare(group, Qt::CaseInsensitive) == 0; });
      } else {
        lines += Tr("Unable to remove %1 from the group %2").arg(name, group) + QStringLiteral("\r\n");
      }
    }
  }
  // The user exists now: a second OK changes him instead of adding him again.
  if (!ModifyMode()) SetModifyMode(true);
  return lines;
}

// Empties the remembered hash and memberships along with the visible fields. Left over, they would
// make Save compare the next user with the previous one.
void TfAddUser::ClearFields() {
  eName->clear();
  eDescription->clear();
  ePassword->clear();
  FOriginalPassword.clear();
  lPassword->setText(Tr("Password"));
  cbRoles->setEditText(QString());
  cbSecurityProfile->setCurrentIndex(-1);
  lvGroups->UncheckAll();
  FUsersGroups.Clear();
}

// The name is the key field, so work on an existing user begins at the field after it.
QWidget* TfAddUser::FirstModifyField() const { return eDescription; }

}  // namespace vlm
