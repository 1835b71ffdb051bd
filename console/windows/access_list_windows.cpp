/*
 * Lists the address and hostname patterns that govern access to the service, and adds, deletes and
 * tests them. TAccessListWindow holds the shared check path and the delete questions, while its
 * two subclasses supply the service calls through FetchList, DeleteKey, AddRecord and CanAccess.
 * Adding goes through a modal dialog whose Save sends one record and keeps its pattern in
 * FChanged, which the static ShowForm hands back to AddRecord. Matching is left to the service;
 * the code here passes on its answers.
 */
#include "console/windows/access_list_windows.h"

#include "console/client/console_client.h"
#include "console/widgets/message_boxes.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TAccessListWindow", aText); }

TListWindowOptions AccessListOptions(const char* aForm, const char* aGrid, const QString& aCaption, int aHelp,
                                     QSize aMinSize) {
  TListWindowOptions options;
  options.FormName = QLatin1String(aForm);
  options.GridName = QLatin1String(aGrid);
  options.Caption = aCaption;
  options.HelpContext = aHelp;
  options.MinSize = aMinSize;
  options.CanAdd = true;
  options.CanModify = false;
  options.CanDelete = true;
  options.GridHints = false;
  options.Maximizable = true;
  return options;
}

}  // namespace

// ---- TAccessListWindow ----

TAccessListWindow::TAccessListWindow(QWidget* aOwner, IConsoleClient* aService, const TListWindowOptions& aOptions,
                                     const TAccessListTexts& aTexts)
    : TListWindow(aOwner, aService, aOptions), FTexts(aTexts) {
  aCheck = MakeAction(Tr("Check"));
  aCheck->setObjectName(QStringLiteral("aCheck"));
  connect(aCheck, &QAction::triggered, this, [this] { RunGuarded(this, [this] { CheckClicked(); }); });
  bCheck = AddButton(aCheck);
  bCheck->setObjectName(QStringLiteral("bCheck"));
}

QString TAccessListWindow::DeleteQuestion(const QString& aKey) const {
  return Tr("Are you sure you want to delete the row %1 ?").arg(aKey);
}

QString TAccessListWindow::DeleteManyQuestion(int aCount) const {
  return Tr("Are you sure you want to delete the %1 selected records?").arg(aCount);
}

// Returns the verdict along with the finished sentence, so a caller can use the result without a
// message box. In the hostname window, a refused pc7 gives false and "The hostname pc7 CANNOT
// access the service."
std::pair<bool, QString> TAccessListWindow::CheckAccess(const QString& aText) {
  bool can = false;
  {
    // The inner block ends the busy cursor object's life before the answer is put together, and
    // also when CanAccess throws.
    const TBusyCursor busy;
    can = CanAccess(aText.toStdString());
  }
  // Both values go into one arg() call, so a %2 typed by the user stays text and does not swallow
  // the verdict.
  return {can, FTexts.CheckAnswer.arg(aText, can ? QStringLiteral("can") : QStringLiteral("CANNOT"))};
}

void TAccessListWindow::CheckClicked() {
  bool ok = false;
  const QString text =
      QInputDialog::getText(this, Tr("Check Access"), FTexts.CheckPrompt, QLineEdit::Normal, QString(), &ok);
  // Cancel stops here; OK with an empty field still asks the service about the empty text.
  if (!ok) return;
  const auto [can, answer] = CheckAccess(text);
  if (can) {
    InfoBox(this, answer);
  } else {
    WarningBox(this, answer);
  }
}

// ---- TfIPAddress ----

TfIPAddress::TfIPAddress(QWidget* aOwner, IConsoleClient* aService)
    : TAccessListWindow(
          aOwner, aService, AccessListOptions("fIPAddress", "sIPAddress", Tr("IP Addresses"), 1150, QSize(720, 339)),
          TAccessListTexts{Tr("IP Address"), Tr("I.P. Address"), Tr("The I.P. Address %1 %2 access the service.")}),
      FModel(new TRecordGridModel<IPAddressStructRecord>) {
  // Columns are looked up by name rather than by number, so this code does not depend on their
  // order. FTexts can be read here because the base class is constructed before this body runs.
  FModel->SetHeader(FModel->ColumnOf(QStringLiteral("IPAddress")), FTexts.PatternHeader);
  FModel->SetHeader(FModel->ColumnOf(QStringLiteral("Allowed")), Tr("Allowed?"));
  SetGridModel(FModel);
}

bool TfIPAddress::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  // The window lives on the stack and exec() blocks until it closes, so it is gone when the result
  // reaches the caller. aService must stay valid that long.
  TfIPAddress window(aOwner, aService);
  return window.exec() == QDialog::Accepted;
}

void TfIPAddress::FetchList() { FModel->SetRecords(FService->GetIPAddresses().Items()); }

void TfIPAddress::DeleteKey(const QString& aKey) { FService->DeleteIP(aKey.toStdString()); }

// An empty result means that the dialog added nothing; after several additions the last address is
// returned.
QString TfIPAddress::AddRecord() { return TfAddIPAddress::ShowForm(this, FService); }

bool TfIPAddress::CanAccess(const std::string& aText) { return FService->IPCanAccess(aText); }

// ---- TfHostname ----

TfHostname::TfHostname(QWidget* aOwner, IConsoleClient* aService)
    : TAccessListWindow(aOwner, aService,
                        AccessListOptions("fHostname", "sHostname", Tr("Hostnames"), 1450, QSize(727, 339)),
                        TAccessListTexts{Tr("Hostname"), Tr("Hostname"), Tr("The hostname %1 %2 access the service.")}),
      FModel(new TRecordGridModel<HostnameStructRecord>) {
  FModel->SetHeader(FModel->ColumnOf(QStringLiteral("Hostname")), FTexts.PatternHeader);
  FModel->SetHeader(FModel->ColumnOf(QStringLiteral("Allowed")), Tr("Allowed?"));
  SetGridModel(FModel);
}

bool TfHostname::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfHostname window(aOwner, aService);
  return window.exec() == QDialog::Accepted;
}

void TfHostname::FetchList() { FModel->SetRecords(FService->GetHostnames().Items()); }

void TfHostname::DeleteKey(const QString& aKey) { FService->DeleteHostname(aKey.toStdString()); }

QString TfHostname::AddRecord() { return TfAddHostname::ShowForm(this, FService); }

bool TfHostname::CanAccess(const std::string& aText) { return FService->HostnameCanAccess(aText); }

// ---- add dialogs ----

TAccessAddDialog::TAccessAddDialog(QWidget* aOwner, IConsoleClient* aService, const TEditDialogOptions& aOptions,
                                   const QString& aFieldName, const QString& aLabel)
    : TEditDialog(aOwner, aService, aOptions) {
  ePattern = new QLineEdit(this);
  ePattern->setObjectName(aFieldName);
  cbAllowed = new QCheckBox(Tr("Allowed to connect?"), this);
  cbAllowed->setObjectName(QStringLiteral("cbAllowed"));
  auto* label = new QLabel(aLabel, this);
  label->setBuddy(ePattern);
  auto* form = new QFormLayout;
  form->addRow(label, ePattern);
  form->addRow(QString(), cbAllowed);
  Body()->addLayout(form);
  Body()->addStretch();
  SetKeyField(ePattern);
}

// The box goes back to unticked, so the next pattern is sent as not allowed unless the user ticks
// it again.
void TAccessAddDialog::ClearFields() {
  ePattern->clear();
  cbAllowed->setChecked(false);
}

TfAddIPAddress::TfAddIPAddress(QWidget* aOwner, IConsoleClient* aService)
    : TAccessAddDialog(
          aOwner, aService,
          TEditDialogOptions{QStringLiteral("fAddIPAddress"), Tr("I.P. Addresses"), 1400, QSize(439, 192), true},
          QStringLiteral("eIPAddress"), Tr("&I.P. Address")) {
  // Fifteen characters hold the longest dotted IPv4 form: four groups of three digits and three
  // dots.
  ePattern->setMaxLength(15);
}

QString TfAddIPAddress::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfAddIPAddress dialog(aOwner, aService);
  dialog.exec();
  return dialog.Changed();
}

// An empty return means success; otherwise it is the service's message for the user. FChanged is
// set after the service has accepted the record, so a refused address leaves the previously added
// one in place.
QString TfAddIPAddress::Save() {
  const IPAddressStructRecord ip{ePattern->text().toStdString(), cbAllowed->isChecked()};
  const std::string message = FService->AddIP(ip);
  if (!message.empty()) return QString::fromStdString(message);
  FChanged = ePattern->text();
  return QString();
}

TfAddHostname::TfAddHostname(QWidget* aOwner, IConsoleClient* aService)
    : TAccessAddDialog(aOwner, aService,
                       TEditDialogOptions{QStringLiteral("fAddHostname"), Tr("Hostnames"), 1450, QSize(440, 192), true},
                       QStringLiteral("eHostname"), Tr("&Hostname")) {}

QString TfAddHostname::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfAddHostname dialog(aOwner, aService);
  dialog.exec();
  return dialog.Changed();
}

// Follows the same contract as TfAddIPAddress::Save. If pc1 and pc2 are added and pc3 is then
// refused, FChanged still holds pc2.
QString TfAddHostname::Save() {
  const HostnameStructRecord host{ePattern->text().toStdString(), cbAllowed->isChecked()};
  const std::string message = FService->AddHostname(host);
  if (!message.empty()) return QString::fromStdString(message);
  FChanged = ePattern->text();
  return QString();
}

}  // namespace vlm
