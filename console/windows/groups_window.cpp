/*
 * Lists the service's groups in a modal window and lets the user add, change and delete them.
 * TfGroups fills in the steps that TListWindow leaves open: it loads the model, deletes by name
 * and opens TfAddGroup for adding and changing. TfAddGroup does the same for TEditDialog, where
 * Save sends the fields to the service and passes its message back, an empty one meaning success.
 */
#include "console/windows/groups_window.h"

#include "console/client/console_client.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfGroups", aText); }

}  // namespace

TfGroups::TfGroups(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{QStringLiteral("fGroups"), QStringLiteral("sGroups"), Tr("Groups"), 1200,
                                     QSize(724, 339), true, true, true, true, true}),
      FModel(new TRecordGridModel<GroupStructRecord>) {
  FModel->SetHeader(FModel->ColumnOf(QStringLiteral("Name")), Tr("Group Name"));
  SetGridModel(FModel);
}

bool TfGroups::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfGroups window(aOwner, aService);
  return window.exec() == QDialog::Accepted;
}

void TfGroups::FetchList() { FModel->SetRecords(FService->GetGroups().Items()); }

void TfGroups::DeleteKey(const QString& aKey) { FService->DeleteGroup(aKey.toStdString()); }

QString TfGroups::DeleteQuestion(const QString& aKey) const {
  return Tr("Are you sure you want to delete the groups %1 ?").arg(aKey);
}

QString TfGroups::DeleteManyQuestion(int aCount) const {
  return Tr("Are you sure you want to delete the %1 selected groups?").arg(aCount);
}

// The empty record is what puts the dialog into add mode, as its constructor looks at the name.
QString TfGroups::AddRecord() { return TfAddGroup::ShowForm(GroupStructRecord{}, this, FService); }

QString TfGroups::ModifyRecord(int aSourceRow) {
  return TfAddGroup::ShowForm(FModel->Record(aSourceRow), this, FService);
}

// Asks the service twice for each hint, once for users and once for profiles. A group without
// either still gets a sentence for each; trimmed() removes white space left at the ends of the
// joined text.
QString TfGroups::KeyHint(const QString& aKey) {
  const std::string group = aKey.toStdString();
  const StringsArray users = FService->GroupsUsers(group);
  const StringsArray profiles = FService->GroupsProfiles(group);
  return (NamesHintLine(users.Items(), Tr("There are %1 users in this group: "),
                        Tr("There are no users in this group.")) +
          NamesHintLine(profiles.Items(), Tr("There are %1 profiles in this group: "),
                        Tr("There are no profiles in this group.")))
      .trimmed();
}

// ---- TfAddGroup ----

TfAddGroup::TfAddGroup(QWidget* aOwner, IConsoleClient* aService, const GroupStructRecord& aModify)
    : TEditDialog(aOwner, aService,
                  TEditDialogOptions{QStringLiteral("fAddGroup"), Tr("Groups"), 1200, QSize(600, 214), true}) {
  eName = new QLineEdit(this);
  eName->setObjectName(QStringLiteral("eName"));
  eDescription = new QLineEdit(this);
  eDescription->setObjectName(QStringLiteral("eDescription"));
  auto* form = new QFormLayout;
  auto* lName = new QLabel(Tr("Group &Name"), this);
  lName->setBuddy(eName);
  auto* lDescription = new QLabel(Tr("Group &Description"), this);
  lDescription->setBuddy(eDescription);
  form->addRow(lName, eName);
  form->addRow(lDescription, eDescription);
  Body()->addLayout(form);
  Body()->addStretch();
  SetKeyField(eName);

  eName->setText(QString::fromStdString(aModify.Name));
  eDescription->setText(QString::fromStdString(aModify.Description));
  // The name alone decides the mode: a filled one means change, an empty one means add. Save later
  // picks ModifyGroup or AddGroup by it.
  SetModifyMode(!aModify.Name.empty());
}

// The result of exec is not used, because a group may have been saved before the dialog was
// cancelled. Changed() tells the caller about that.
QString TfAddGroup::ShowForm(const GroupStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService) {
  TfAddGroup dialog(aOwner, aService, aModify);
  dialog.exec();
  return dialog.Changed();
}

QString TfAddGroup::Save() {
  // Filled by position, so it depends on the record declaring the name before the description.
  const GroupStructRecord group{eName->text().toStdString(), eDescription->text().toStdString()};
  const std::string message = ModifyMode() ? FService->ModifyGroup(group) : FService->AddGroup(group);
  if (!message.empty()) return QString::fromStdString(message);
  // Set only after the service accepted the group, so a refused save leaves the name of the last
  // successful one.
  FChanged = eName->text();
  return QString();
}

void TfAddGroup::ClearFields() {
  eName->clear();
  eDescription->clear();
}

// The name identifies the group to ModifyGroup, so in modify mode the description is the field to
// edit.
QWidget* TfAddGroup::FirstModifyField() const { return eDescription; }

}  // namespace vlm
