/*
 * Lists the security profiles and adds, modifies or deletes them through one dialog for both
 * adding and modifying. The rights are handled by index: the table of member pointers, the
 * captions, the object names and the check boxes run in parallel, so one loop fills the boxes and
 * another reads them back. An empty profile name in the record passed in puts the dialog in add
 * mode, and Save picks the service call by that mode. The list gets back the saved name, or empty
 * text when nothing was saved.
 */
#include "console/windows/security_profiles_window.h"

#include "console/client/console_client.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vlm {

namespace {

// Both classes share the context "TfSecurityProfile", so the dialog's texts are translated under
// that name as well.
QString Tr(const char* aText) { return QCoreApplication::translate("TfSecurityProfile", aText); }

// The flags of a security profile in the order of the grid columns and check boxes.
constexpr bool SecurityStructRecord::*kRights[TfAddSecurityProfile::kRightCount] = {
    &SecurityStructRecord::AllAccess,
    &SecurityStructRecord::CanCreateProfiles,
    &SecurityStructRecord::CanDeleteProfiles,
    &SecurityStructRecord::CanModifyProfiles,
    &SecurityStructRecord::CanExportProfiles,
    &SecurityStructRecord::CanImportProfiles,
    &SecurityStructRecord::CanRenameProfiles,
    &SecurityStructRecord::CanModifyGlobalSettings,
    &SecurityStructRecord::CanModifyLoginSettings,
    &SecurityStructRecord::CanRunProfilesManually,
    &SecurityStructRecord::CanRunProfilesToRestore,
};

}  // namespace

TfSecurityProfile::TfSecurityProfile(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{QStringLiteral("fSecurityProfile"), QStringLiteral("sSecurityProfile"),
                                     Tr("Security Profile"), 1700, QSize(720, 339), true, true, true, false, true}),
      FModel(new TRecordGridModel<SecurityStructRecord>) {
  // Headers are matched to columns by the field name, so this list may be in any order, but each
  // name must be a field of the record.
  const std::pair<const char*, const char*> headers[] = {
      {"ProfileName", "Profile Name"},
      {"Description", "Description"},
      {"AllAccess", "All Access"},
      {"CanCreateProfiles", "Create Profiles"},
      {"CanDeleteProfiles", "Delete Profiles"},
      {"CanModifyProfiles", "Modify Profiles"},
      {"CanExportProfiles", "Export Profiles"},
      {"CanImportProfiles", "Import Profiles"},
      {"CanRenameProfiles", "Rename Profiles"},
      {"CanModifyGlobalSettings", "Modify Global Settings"},
      {"CanModifyLoginSettings", "Modify Login Settings"},
      {"CanRunProfilesManually", "Run Profiles Manually"},
      {"CanRunProfilesToRestore", "Run Profiles To Restore"},
  };
  for (const auto& [field, header] : headers) FModel->SetHeader(FModel->ColumnOf(QLatin1String(field)), Tr(header));
  SetGridModel(FModel);
}

bool TfSecurityProfile::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfSecurityProfile window(aOwner, aService);
  return window.exec() == QDialog::Accepted;
}

void TfSecurityProfile::FetchList() { FModel->SetRecords(FService->GetSecurityProfiles().Items()); }

void TfSecurityProfile::DeleteKey(const QString& aKey) { FService->DeleteSecurityProfile(aKey.toStdString()); }

QString TfSecurityProfile::DeleteQuestion(const QString& aKey) const {
  return Tr("Are you sure you want to delete the security profile %1 ?").arg(aKey);
}

QString TfSecurityProfile::DeleteManyQuestion(int aCount) const {
  return Tr("Are you sure you want to delete the %1 selected security profiles?").arg(aCount);
}

// The default record has an empty name, which is what makes the dialog start in add mode.
QString TfSecurityProfile::AddRecord() {
  return TfAddSecurityProfile::ShowForm(SecurityStructRecord{}, this, FService);
}

// The row's record carries its name, so the same dialog starts in modify mode with the fields
// filled.
QString TfSecurityProfile::ModifyRecord(int aSourceRow) {
  return TfAddSecurityProfile::ShowForm(FModel->Record(aSourceRow), this, FService);
}

// ---- TfAddSecurityProfile ----

TfAddSecurityProfile::TfAddSecurityProfile(QWidget* aOwner, IConsoleClient* aService,
                                           const SecurityStructRecord& aModify)
    : TEditDialog(aOwner, aService,
                  TEditDialogOptions{QStringLiteral("fAddSecurityProfile"), Tr("Security Profiles"), 1700,
                                     QSize(600, 402), true}) {
  eName = new QLineEdit(this);
  eName->setObjectName(QStringLiteral("eName"));
  eDescription = new QLineEdit(this);
  eDescription->setObjectName(QStringLiteral("eDescription"));
  auto* form = new QFormLayout;
  auto* lName = new QLabel(Tr("&Name"), this);
  lName->setBuddy(eName);
  auto* lDescription = new QLabel(Tr("&Description"), this);
  lDescription->setBuddy(eDescription);
  form->addRow(lName, eName);
  form->addRow(lDescription, eDescription);
  Body()->addLayout(form);

  // Entry i must describe the same right as entry i of names and kRights. A new right needs a line
  // in all three and a higher kRightCount; an array with too few entries is filled up with null
  // pointers without a compile error.
  static const char* const captions[kRightCount] = {
      "All access?",
      "Can create profiles?",
      "Can delete profiles?",
      "Can modify profiles?",
      "Can export profiles?",
      "Can import profiles?",
      "Can rename profiles?",
      "Can modify global settings?",
      "Can modify login settings?",
      "Can run profiles manually?",
      "Can run profiles to restore?",
  };
  static const char* const names[kRightCount] = {
      "cbAllAccess",           "cbCreateProfiles",      "cbDeleteProfiles",       "cbModifyProfiles",
      "cbExportProfiles",      "cbImportProfiles",      "cbRenameProfiles",       "cbModifyGlobalSettings",
      "cbModifyLoginSettings", "cbRunProfilesManually", "cbRunProfilesToRestore",
  };
  auto* rights = new QGroupBox(this);
  auto* rightsLayout = new QGridLayout(rights);
  for (int i = 0; i < kRightCount; ++i) {
    cbRights[static_cast<size_t>(i)] = new QCheckBox(Tr(captions[i]), rights);
    cbRights[static_cast<size_t>(i)]->setObjectName(QLatin1String(names[i]));
    // Reads the flag through the member pointer: for i = 3 that is CanModifyProfiles, shown in the
    // box cbModifyProfiles.
    cbRights[static_cast<size_t>(i)]->setChecked(aModify.*kRights[i]);
    // "All access?" on its own line above the rights in two columns.
    if (i == 0) {
      rightsLayout->addWidget(cbRights[0], 0, 0, 1, 2);
    } else {
      // Rights 1 to 10 fill the left column downwards, then the right one: i = 5 lands in row 5,
      // column 0, and i = 6 in row 1, column 1. Row 0 belongs to the first box.
      rightsLayout->addWidget(cbRights[static_cast<size_t>(i)], 1 + (i - 1) % 5, (i - 1) / 5);
    }
  }
  Body()->addWidget(rights);
  Body()->addStretch();
  SetKeyField(eName);

  eName->setText(QString::fromStdString(aModify.ProfileName));
  eDescription->setText(QString::fromStdString(aModify.Description));
  // The mode depends on the record passed in, not on what the user types into the name field
  // later.
  SetModifyMode(!aModify.ProfileName.empty());
}

// FChanged is set only by a successful Save, so a cancelled dialog returns empty text.
QString TfAddSecurityProfile::ShowForm(const SecurityStructRecord& aModify, QWidget* aOwner, IConsoleClient* aService) {
  TfAddSecurityProfile dialog(aOwner, aService, aModify);
  dialog.exec();
  return dialog.Changed();
}

// The reverse of the filling in the constructor. It starts from a new record and takes every value
// from the controls, so nothing is carried over from the record the dialog was opened with.
SecurityStructRecord TfAddSecurityProfile::Record() const {
  SecurityStructRecord profile;
  profile.ProfileName = eName->text().toStdString();
  profile.Description = eDescription->text().toStdString();
  // Each flag is stored just as its box is ticked. "All access?" does not tick or override the
  // others.
  for (int i = 0; i < kRightCount; ++i) profile.*kRights[i] = cbRights[static_cast<size_t>(i)]->isChecked();
  return profile;
}

// Sends the complete record in both modes, unchanged rights included. A service exception is not
// caught here and goes to the caller.
QString TfAddSecurityProfile::Save() {
  const SecurityStructRecord profile = Record();
  const std::string message =
      ModifyMode() ? FService->ModifySecurityProfile(profile) : FService->AddSecurityProfile(profile);
  // A non-empty message is the refusal; it is returned before FChanged is set, so the profile does
  // not count as saved.
  if (!message.empty()) return QString::fromStdString(message);
  FChanged = eName->text();
  return QString();
}

// The constructor has created every box in the array, so none of the pointers is null here.
void TfAddSecurityProfile::ClearFields() {
  eName->clear();
  eDescription->clear();
  for (QCheckBox* box : cbRights) box->setChecked(false);
}

// The name is the key field of an existing profile, so editing begins at the description.
QWidget* TfAddSecurityProfile::FirstModifyField() const { return eDescription; }

}  // namespace vlm
