/*
 * Shows the agent instances in a grid, edits the description of one of them and offers a newer
 * installer, each in its own modal window. The service's records go through FetchList into the
 * grid model, and ModifyRecord hands one of them to the edit dialog, which returns the ID after a
 * save and empty text otherwise. The update dialog asks the service only after it is shown and
 * keeps its buttons off until a version is known. Both dialogs restore their position on the first
 * show and store it in done, and settings failures are swallowed there.
 */
#include "console/windows/lynx_windows.h"

#include "console/widgets/busy_cursor.h"
#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/widgets/form_placement.h"
#include "console/widgets/message_boxes.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

namespace vlm {

namespace {

// The texts of all windows here are looked up under the one context "TfLYNX", whatever class uses
// them, so translations must be filed under that name.
QString Tr(const char* aText) { return QCoreApplication::translate("TfLYNX", aText); }

// Runs inside showEvent, where an exception must not travel on into Qt's event delivery.
void RestorePosition(QWidget& aForm) {
  try {
    GetFormPos(aForm);
  } catch (const std::exception&) {
    // The window opens where it is when the settings cannot be read.
  }
}

// Runs before QDialog::done, so an exception escaping here would skip that call and leave the
// dialog open.
void StorePosition(const QWidget& aForm) {
  try {
    SaveFormPos(aForm);
  } catch (const std::exception&) {
    // The window closes even when its position cannot be stored.
  }
}

}  // namespace

// ---- TUniqueLYNXGridModel ----

TUniqueLYNXGridModel::TUniqueLYNXGridModel(QObject* aParent) : TGridModel(aParent) {
  // The order of these appends is tied to the case numbers in RecordCell: Unique ID is column 1
  // and IP Address column 5. Moving or adding a column means renumbering the cases too.
  FColumns.append(
      {QStringLiteral("UniqueID"), Tr("Unique ID"), TGridSort::TextNoCase, Qt::AlignLeft | Qt::AlignVCenter});
  FColumns.append(
      {QStringLiteral("Description"), Tr("Description"), TGridSort::TextNoCase, Qt::AlignLeft | Qt::AlignVCenter});
  FColumns.append({QStringLiteral("UserDescription"), Tr("User Description"), TGridSort::TextNoCase,
                   Qt::AlignLeft | Qt::AlignVCenter});
  // Sorted by the time, not by its text.
  FColumns.append(
      {QStringLiteral("LastAccessDate"), Tr("Last Access"), TGridSort::Object, Qt::AlignLeft | Qt::AlignVCenter});
  FColumns.append(
      {QStringLiteral("FromIP"), Tr("IP Address"), TGridSort::TextNoCase, Qt::AlignLeft | Qt::AlignVCenter});
}

// Replaces the whole list. Pointers from Find and references from Record point into the old vector
// and must not be used after this call.
void TUniqueLYNXGridModel::SetRecords(std::vector<UniqueLYNXStructRecord> aRecords) {
  // The swap has to happen between begin and end, so that attached views drop their old indexes
  // and read the row count again.
  beginResetModel();
  FRecords = std::move(aRecords);
  endResetModel();
}

// Compares the UTF-8 text exactly, case included, and walks the rows from the top, so the first
// match wins. The pointer belongs to the model.
const UniqueLYNXStructRecord* TUniqueLYNXGridModel::Find(const QString& aUniqueID) const {
  const std::string id = aUniqueID.toStdString();
  for (const UniqueLYNXStructRecord& r : FRecords) {
    if (r.UniqueID == id) return &r;
  }
  return nullptr;
}

// The row is not range checked here, unlike in Record, so it must be below RecordCount.
TGridCell TUniqueLYNXGridModel::RecordCell(int aRow, int aColumn) const {
  const UniqueLYNXStructRecord& r = FRecords[static_cast<size_t>(aRow)];
  switch (aColumn) {
    case 1:
      return {GridText(r.UniqueID), {}, {}};
    case 2:
      return {GridText(r.Description), {}, {}};
    case 3:
      return {GridText(r.UserDescription), {}, {}};
    case 4:
      // The second value is the sort key. The cast comes after the multiplication, so the fraction
      // of a day still counts: a date of 0.5 gives half of kMsPerDay, not 0.
      return {GridDateTimeText(r.LastAccessDate), static_cast<qint64>(r.LastAccessDate * kMsPerDay), {}};
    case 5:
      return {GridText(r.FromIP), {}, {}};
    // Column 0 and numbers above 5 have no record field and give an empty cell.
    default:
      return {};
  }
}

// ---- TfUniqueLYNX ----

TfUniqueLYNX::TfUniqueLYNX(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{.FormName = QStringLiteral("fUniqueLYNX"),
                                     .GridName = QStringLiteral("sUniqueLYNX"),
                                     .Caption = Tr("Velmora Lynx Instances"),
                                     .CanAdd = false}) {
  // The window is the model's parent and deletes it, so FModel stays valid as long as the window
  // lives.
  FModel = new TUniqueLYNXGridModel(this);
  SetGridModel(FModel);
  aModify->setText(Tr("Modify"));
  bModify->setText(Tr("Modify"));
}

bool TfUniqueLYNX::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfUniqueLYNX form(aOwner, aService);
  return form.exec() == QDialog::Accepted;
}

void TfUniqueLYNX::FetchList() {
  // The service is held as a pointer that may be null; this turns a load without one into a
  // readable error instead of a null dereference.
  if (!FService) throw std::runtime_error("Not connected to a service");
  UniqueLYNXArray list = FService->GetUniqueLYNX();
  // The list is local and not used again, so its records are moved into the model rather than
  // copied.
  FModel->SetRecords(std::move(list.Items()));
}

void TfUniqueLYNX::DeleteKey(const QString& aKey) { FService->DeleteUniqueLYNX(aKey.toStdString()); }

// Find gives null when the key is not in the grid; the question is then asked with empty brackets.
// Both values go into one arg call, so a "%2" inside an ID is not replaced by the description.
QString TfUniqueLYNX::DeleteQuestion(const QString& aKey) const {
  const UniqueLYNXStructRecord* record = FModel->Find(aKey);
  return Tr("Are you sure you want to delete the Velmora Lynx instances %1 (%2) ?")
      .arg(aKey, record ? QString::fromStdString(record->Description) : QString());
}

QString TfUniqueLYNX::DeleteManyQuestion(int aCount) const {
  return Tr("Are you sure you want to delete the %1 selected sessions?").arg(aCount);
}

// Needs a connected service, as the dialog takes it by reference. The result is the ID after a
// save and empty text after a cancel.
QString TfUniqueLYNX::ModifyRecord(int aSourceRow) {
  return TfEditUniqueLYNX::ShowForm(this, FModel->Record(aSourceRow), *FService);
}

// ---- TfEditUniqueLYNX ----

TfEditUniqueLYNX::TfEditUniqueLYNX(QWidget* aOwner, const UniqueLYNXStructRecord& aUniqueLYNX, IConsoleClient& aService)
    : QDialog(aOwner), FService(aService), FUniqueID(QString::fromStdString(aUniqueLYNX.UniqueID)) {
  setObjectName(QStringLiteral("fEditUniqueLYNX"));
  setWindowTitle(Tr("Velmora Lynx"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setMinimumWidth(460);

  lInstance = new QLabel(this);
  lInstance->setObjectName(QStringLiteral("lInstance"));
  // The ID and description come from the service; plain text shows characters such as "<"
  // literally instead of reading them as markup.
  lInstance->setTextFormat(Qt::PlainText);
  // ID "A1" with description "Office" shows as "A1 (Office)"; without a description just "A1" is
  // shown, with no empty brackets.
  lInstance->setText(aUniqueLYNX.Description.empty()
                         ? FUniqueID
                         : FUniqueID + QStringLiteral(" (") + QString::fromStdString(aUniqueLYNX.Description) + u')');
  eUserDescription = new QLineEdit(QString::fromStdString(aUniqueLYNX.UserDescription), this);
  eUserDescription->setObjectName(QStringLiteral("eUserDescription"));
  auto* caption = new QLabel(Tr("User Description"), this);
  caption->setBuddy(eUserDescription);
  bOK = new QPushButton(Tr("&OK"), this);
  bOK->setObjectName(QStringLiteral("bOK"));
  bOK->setDefault(true);
  bCancel = new QPushButton(Tr("Cancel"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lInstance);
  layout->addWidget(caption);
  layout->addWidget(eUserDescription);
  layout->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  layout->addLayout(buttons);

  connect(bOK, &QPushButton::clicked, this, &TfEditUniqueLYNX::OKClicked);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The exec result is not needed: FChanged is filled only on the path that accepts the dialog.
QString TfEditUniqueLYNX::ShowForm(QWidget* aOwner, const UniqueLYNXStructRecord& aUniqueLYNX,
                                   IConsoleClient& aService) {
  TfEditUniqueLYNX form(aOwner, aUniqueLYNX, aService);
  form.exec();
  return form.Changed();
}

// The service can fail in two ways, by an exception or by a non-empty answer. Both show the text
// and return without accepting, so the dialog stays open with the user's input intact.
void TfEditUniqueLYNX::OKClicked() {
  std::string answer;
  try {
    // Lives only inside the try block, so the wait cursor is gone before an error box appears.
    const TBusyCursor busy;
    answer = FService.EditUniqueLYNX(FUniqueID.toStdString(), eUserDescription->text().toStdString());
  } catch (const std::exception& e) {
    ErrorBox(this, QString::fromUtf8(e.what()));
    return;
  }
  if (!answer.empty()) {
    ErrorBox(this, QString::fromStdString(answer));
    return;
  }
  // Must be set before the dialog ends, because ShowForm reads it as soon as exec returns.
  FChanged = FUniqueID;
  eUserDescription->clear();
  accept();
}

// A window can get several show events; the flag limits the restore to the first, so a later one
// does not move a window the user has placed.
void TfEditUniqueLYNX::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  if (FPositionRestored) return;
  FPositionRestored = true;
  RestorePosition(*this);
  eUserDescription->setFocus();
}

// Accept and reject both pass through here, so the position is stored however the dialog is
// closed.
void TfEditUniqueLYNX::done(int aResult) {
  StorePosition(*this);
  QDialog::done(aResult);
}

// ---- TfLYNXUpdate ----

TfLYNXUpdate::TfLYNXUpdate(QWidget* aOwner, IConsoleClient& aService) : QDialog(aOwner), FService(aService) {
  setObjectName(QStringLiteral("fLYNXUpdate"));
  setWindowTitle(Tr("Velmora Lynx Update"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setMinimumSize(480, 180);

  lblUpdMessage = new QLabel(this);
  lblUpdMessage->setObjectName(QStringLiteral("lblUpdMessage"));
  lblUpdMessage->setTextFormat(Qt::PlainText);
  lblUpdMessage->setWordWrap(true);
  lblUpdMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  chkIgnoreUpdate = new QCheckBox(Tr("Do not remind me of this version update again"), this);
  chkIgnoreUpdate->setObjectName(QStringLiteral("chkIgnoreUpdate"));
  bOK = new QPushButton(Tr("&Download"), this);
  bOK->setObjectName(QStringLiteral("bOK"));
  bOK->setDefault(true);
  bCancel = new QPushButton(Tr("Close"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));
  // Nothing can be downloaded or ignored until CheckVersion has received a version.
  bOK->setEnabled(false);
  chkIgnoreUpdate->setEnabled(false);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblUpdMessage, 1);
  layout->addWidget(chkIgnoreUpdate);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  layout->addLayout(buttons);

  // One button serves both actions. Its caption follows the box, and OKClicked reads the same box
  // to choose the request.
  connect(chkIgnoreUpdate, &QCheckBox::toggled, this,
          [this](bool aChecked) { bOK->setText(aChecked ? Tr("Ignore") : Tr("Download")); });
  connect(bOK, &QPushButton::clicked, this, &TfLYNXUpdate::OKClicked);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfLYNXUpdate::ShowForm(QWidget* aOwner, IConsoleClient& aService) {
  TfLYNXUpdate form(aOwner, aService);
  form.exec();
}

// Both controls are switched off first, so a failed check leaves them off; only a non-empty
// version turns them on.
void TfLYNXUpdate::CheckVersion() {
  bOK->setEnabled(false);
  chkIgnoreUpdate->setEnabled(false);
  try {
    NewLYNXVersionRecord answer;
    {
      // The inner block ends the wait cursor before the answer is put on the screen.
      const TBusyCursor busy;
      answer = FService.CheckForNewLYNXVersion();
    }
    FNewVersion = QString::fromStdString(answer.NewVersion);
    bOK->setEnabled(!FNewVersion.isEmpty());
    chkIgnoreUpdate->setEnabled(!FNewVersion.isEmpty());
    // Takes away the red that an earlier failed check may have left. The service's message is
    // shown whether or not a version is offered.
    lblUpdMessage->setStyleSheet(QString());
    lblUpdMessage->setText(QString::fromStdString(answer.InfoMsg));
  } catch (const std::exception& e) {
    FNewVersion.clear();
    lblUpdMessage->setStyleSheet(QStringLiteral("color: red;"));
    lblUpdMessage->setText(QString::fromUtf8(e.what()));
  }
}

void TfLYNXUpdate::OKClicked() {
  // Unticked: download the offered installer now; ticked: ignore the offered version.
  if (!chkIgnoreUpdate->isChecked()) FNewVersion.clear();
  try {
    const TBusyCursor busy;
    // The argument selects the action: an unticked box sends empty text, a ticked one sends
    // FNewVersion.
    FService.DownloadNewVersionOrIgnore(FNewVersion.toStdString());
  } catch (const std::exception& e) {
    ErrorBox(this, QString::fromUtf8(e.what()));
    return;
  }
  accept();
}

void TfLYNXUpdate::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  // Keeps the check to one per dialog even when the window is shown again. The timer is bound to
  // this object, so it cannot fire after the dialog is destroyed.
  if (FShown) return;
  FShown = true;
  RestorePosition(*this);
  // Asked once the window is on the screen, so the wait cursor shows over it.
  QTimer::singleShot(0, this, &TfLYNXUpdate::CheckVersion);
}

void TfLYNXUpdate::done(int aResult) {
  StorePosition(*this);
  QDialog::done(aResult);
}

}  // namespace vlm
