/*
 * Lists the managed profiles, deletes them, links them to groups and edits the deletion mark and
 * groups of one profile. The list window passes profile names to the service as keys, and its
 * popup commands run over the selected rows, treating a refused change as done when the link is
 * already as wanted. The edit dialog reads the profile's current groups in Open, and Save sends
 * only the differences between them and the ticked groups. Open therefore has to run before the
 * dialog is used.
 */
#include "console/windows/profiles_window.h"

#include "console/client/console_client.h"
#include "console/widgets/group_check_list.h"
#include "console/windows/groups_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace vlm {

namespace {

// Both classes here look up their texts under "TfProfiles", so the dialog's translations belong to
// that context too.
QString Tr(const char* aText) { return QCoreApplication::translate("TfProfiles", aText); }

QString Qs(const std::string& aText) { return QString::fromStdString(aText); }

}  // namespace

TfProfiles::TfProfiles(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{QStringLiteral("fProfiles"), QStringLiteral("sProfiles"), Tr("Profiles"), 1600,
                                     QSize(720, 339), false, true, true, true, true}),
      FModel(new TRecordGridModel<ProfileStructRecord>) {
  // Each pair names a record field and its header. The column is found by the field name, so the
  // order of this list has no effect on the order in the grid.
  const std::pair<const char*, const char*> headers[] = {
      {"ProfileName", "Profile Name"},        {"ProfileVersion", "Profile Version"}, {"ProfileGUID", "GUID"},
      {"ImportSchedule", "Import Schedule?"}, {"DeleteProfile", "Delete Profile?"},  {"ProfileDesc", "Description"},
  };
  for (const auto& [field, header] : headers) FModel->SetHeader(FModel->ColumnOf(QLatin1String(field)), Tr(header));
  SetGridModel(FModel);
}

bool TfProfiles::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfProfiles window(aOwner, aService);
  return window.exec() == QDialog::Accepted;
}

void TfProfiles::FetchList() { FModel->SetRecords(FService->GetManagedProfiles().Items()); }

void TfProfiles::DeleteKey(const QString& aKey) { FService->DeleteProfile(aKey.toStdString()); }

QString TfProfiles::DeleteQuestion(const QString& aKey) const {
  return Tr("Are you sure you want to delete the profile %1 ?").arg(aKey);
}

QString TfProfiles::DeleteManyQuestion(int aCount) const {
  return Tr("Are you sure you want to delete the %1 selected profiles?").arg(aCount);
}

QString TfProfiles::ModifyRecord(int aSourceRow) {
  return TfAddProfile::ShowForm(FModel->Record(aSourceRow), this, FService);
}

// Asks the service for the groups each time it is called, so the submenus show the current ones.
// Without groups neither submenu is added.
void TfProfiles::AddPopupItems(QMenu& aMenu) {
  std::vector<TPopupChoice> groups;
  for (const GroupStructRecord& g : FService->GetGroups()) groups.push_back({g.Name, g.Description});
  if (groups.empty()) return;
  AddChoiceMenu(this, aMenu, Tr("Add to group..."), QStringLiteral("miAddToGroup"), groups,
                [this](const QString& aGroup) { AddSelectedToGroup(aGroup); });
  AddChoiceMenu(this, aMenu, Tr("Remove from group..."), QStringLiteral("miRemoveFromGroup"), groups,
                [this](const QString& aGroup) { RemoveSelectedFromGroup(aGroup); });
}

// Works through the selection one profile at a time; links made before a failure or a stop remain.
void TfProfiles::AddSelectedToGroup(const QString& aGroup) {
  TBatchErrors errors(this);
  const std::string group = aGroup.toStdString();
  for (const QString& profile : SelectedKeys()) {
    const std::string message = FService->AddProfileToGroup(profile.toStdString(), group);
    // An empty message means success. Only a refusal costs the second call, which reads the
    // profile's groups.
    if (message.empty()) continue;
    // A refusal is no error when the profile is in the group anyway. The names are compared
    // without case, so "office" counts as "Office".
    if (ContainsNoCase(FService->ProfilesGroups(profile.toStdString()).Items(), aGroup)) continue;
    // Report returning false ends the batch, and the remaining profiles are left untouched.
    if (!errors.Report(Tr("Unable to add %1 to the group %2: %3").arg(profile, aGroup, Qs(message)))) break;
  }
}

// Mirrors AddSelectedToGroup, but the service answers only true or false, so the error text
// carries no reason. A failure is skipped when the profile is not in the group anyway.
void TfProfiles::RemoveSelectedFromGroup(const QString& aGroup) {
  TBatchErrors errors(this);
  const std::string group = aGroup.toStdString();
  for (const QString& profile : SelectedKeys()) {
    if (FService->DeleteProfileFromGroup(profile.toStdString(), group)) continue;
    if (!ContainsNoCase(FService->ProfilesGroups(profile.toStdString()).Items(), aGroup)) continue;
    if (!errors.Report(Tr("Unable to remove %1 from the group %2").arg(profile, aGroup))) break;
  }
}

QString TfProfiles::KeyHint(const QString& aKey) {
  const std::string profile = aKey.toStdString();
  QString hint;
  const int64_t size = FService->GetProfileSize(profile);
  // A size of zero or less adds no line, and the hint then starts with the groups.
  if (size > 0) {
    // The size is divided by 1024 and written with two decimals in the user's locale: 1536 becomes
    // 1.50 with a decimal point.
    hint += Tr("Profile size: %1Kb").arg(QLocale().toString(static_cast<double>(size) / 1024.0, 'f', 2)) +
            QStringLiteral("\r\n");
  }
  const StringsArray groups = FService->ProfilesGroups(profile);
  hint += NamesHintLine(groups.Items(), Tr("Profile belongs to %1 groups: "), Tr("Profile belongs to no groups."));
  // Removes a line break left at the end.
  return hint.trimmed();
}

// ---- TfAddProfile ----

TfAddProfile::TfAddProfile(QWidget* aOwner, IConsoleClient* aService)
    : TEditDialog(aOwner, aService,
                  TEditDialogOptions{QStringLiteral("fAddProfile"), Tr("Profiles"), 1600, QSize(600, 435), false}) {
  lUpload = new QLabel(Tr("Upload new profiles using VelmoraPro"), this);
  lUpload->setObjectName(QStringLiteral("lUpload"));
  lUpload->setAlignment(Qt::AlignCenter);
  eName = new QLineEdit(this);
  eName->setObjectName(QStringLiteral("eName"));
  eDescription = new QLineEdit(this);
  eDescription->setObjectName(QStringLiteral("eDescription"));
  // Save sends neither the description nor the schedule setting, so both are for display only.
  eDescription->setReadOnly(true);
  cbImportSchedule = new QCheckBox(Tr("Import the schedule?"), this);
  cbImportSchedule->setObjectName(QStringLiteral("cbImportSchedule"));
  cbImportSchedule->setEnabled(false);
  cbMarkForDeletion = new QCheckBox(Tr("Mark profile for deletion"), this);
  cbMarkForDeletion->setObjectName(QStringLiteral("cbMarkForDeletion"));
  lvGroups = new TGroupCheckList(this);
  bNewGroup = new QPushButton(Tr("Create Group"), this);
  bNewGroup->setObjectName(QStringLiteral("bNewGroup"));
  // Keeps Enter from pressing this button, which would open the group dialog instead of confirming
  // this one.
  bNewGroup->setAutoDefault(false);

  auto label = [this](const QString& aCaption, QWidget* aBuddy) {
    auto* l = new QLabel(aCaption, this);
    l->setBuddy(aBuddy);
    return l;
  };
  auto* grid = new QGridLayout;
  grid->addWidget(lUpload, 0, 0, 1, 2);
  grid->addWidget(label(Tr("Profile &Name"), eName), 1, 0);
  grid->addWidget(eName, 1, 1);
  grid->addWidget(label(Tr("Profile &Description"), eDescription), 2, 0);
  grid->addWidget(eDescription, 2, 1);
  grid->addWidget(cbImportSchedule, 3, 1);
  grid->addWidget(cbMarkForDeletion, 4, 1);
  grid->addWidget(label(Tr("Groups"), lvGroups), 5, 0, Qt::AlignTop);
  grid->addWidget(lvGroups, 5, 1);
  auto* groupRow = new QHBoxLayout;
  groupRow->addStretch();
  groupRow->addWidget(bNewGroup);
  grid->addLayout(groupRow, 6, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(5, 1);
  Body()->addLayout(grid);
  SetKeyField(eName);
  // The dialog is in modify mode from the start, as it only ever edits an existing profile.
  SetModifyMode(true);

  // Creating a group and reloading the list both call the service; the guard keeps a failure there
  // from leaving the Qt slot as an exception.
  connect(bNewGroup, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { NewGroupClicked(); }); });
}

QString TfAddProfile::ShowForm(const ProfileStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService) {
  if (aModify.ProfileName.empty()) return QString();
  TfAddProfile dialog(aOwner, aService);
  // Throws when the service fails, in which case the dialog is never shown.
  dialog.Open(aModify);
  dialog.exec();
  return dialog.Changed();
}

void TfAddProfile::Open(const ProfileStructRecord& aModify) {
  {
    // Both service calls come before the fields are filled, so a failure leaves the fields as they
    // were. The wait cursor ends with this block.
    const TBusyCursor busy;
    ReloadGroups();
    FProfilesGroups = FService->ProfilesGroups(aModify.ProfileName);
  }
  // The ticks need the rows that ReloadGroups has just put into the list.
  lvGroups->SetCheckedGroups(FProfilesGroups.Items());
  eName->setText(Qs(aModify.ProfileName));
  eDescription->setText(Qs(aModify.ProfileDesc));
  cbImportSchedule->setChecked(aModify.ImportSchedule);
  cbMarkForDeletion->setChecked(aModify.DeleteProfile);
}

void TfAddProfile::ReloadGroups() { lvGroups->Reload(FService->GetGroups()); }

void TfAddProfile::NewGroupClicked() {
  if (!TfAddGroup::ShowForm(GroupStructRecord{}, this, FService).isEmpty()) ReloadGroups();
}

// Returns empty text on success, otherwise the reason or one line for each group that failed.
QString TfAddProfile::Save() {
  const std::string profile = eName->text().toStdString();
  const std::string message = FService->MarkProfileForDeletion(profile, cbMarkForDeletion->isChecked());
  // When the mark is refused, no group is touched and the profile does not count as changed.
  if (!message.empty()) return Qs(message);
  // Set before the groups are handled, because the mark is already stored even if a group fails
  // below.
  FChanged = eName->text();
  QString lines;
  // Only differences are sent. With links A and B and ticks on B and C, A is removed, C is added
  // and B causes no call.
  for (const QString& group : lvGroups->Groups()) {
    const bool checked = lvGroups->IsChecked(group);
    const bool linked = ContainsNoCase(FProfilesGroups.Items(), group);
    if (checked && !linked) {
      const std::string reply = FService->AddProfileToGroup(profile, group.toStdString());
      if (reply.empty()) {
        // FProfilesGroups follows each success, so another Save after a partial failure repeats
        // only the group changes that failed.
        FProfilesGroups.Add(group.toStdString());
      } else {
        lines +=
            Tr("Unable to add %1 to the group %2: %3").arg(eName->text(), group, Qs(reply)) + QStringLiteral("\r\n");
      }
    } else if (!checked && linked) {
      if (FService->DeleteProfileFromGroup(profile, group.toStdString())) {
        // Compares without case, as the check for linked does; an exact comparison could leave the
        // removed name in the list.
        std::erase_if(FProfilesGroups.Items(),
                      [&](const std::string& g) { return Qs(g).compare(group, Qt::CaseInsensitive) == 0; });
      } else {
        lines += Tr("Unable to remove %1 from the group %2").arg(eName->text(), group) + QStringLiteral("\r\n");
      }
    }
  }
  return lines;
}

QWidget* TfAddProfile::FirstModifyField() const { return cbMarkForDeletion; }

}  // namespace vlm
