/*
 * Shows the service's status records and its login sessions, each in a list window with its own
 * grid model. In the status window FetchList turns the filter fields into a request, hands the
 * records to the model and then enables Delete. Delete works with the amount and unit of that
 * load, so editing either one disables it until the next load. The filters are restored in the
 * constructor, before any load, and stored again in done. The session window asks for its own
 * session identifier first, so that the model can colour the user's own row.
 */
#include "console/windows/status_windows.h"

#include "console/widgets/busy_cursor.h"
#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/widgets/message_boxes.h"
#include "console/client/status_summary.h"
#include "console/widgets/grid_marks.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QPalette>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <stdexcept>

namespace vlm {

namespace {

// The session window and both grid models share this translation context with the status window.
QString Tr(const char* aText) { return QCoreApplication::translate("TfStatus", aText); }

// FetchList casts the list index straight to EStatusLevels, so the captions have to follow the
// enum without gaps, and ESL_Debug has to be 0.
QStringList LevelCaptions() {
  QStringList captions;
  for (int level = ESL_Debug; level <= ESL_Critical; ++level) captions << StatusLevelText(level);
  return captions;
}

QComboBox* MakeList(QWidget* aParent, const char* aName, const QStringList& aItems) {
  auto* box = new QComboBox(aParent);
  box->setObjectName(QLatin1String(aName));
  box->addItems(aItems);
  return box;
}

// A stored index may not fit the list. With four time units, 7 or -1 falls back to aDefault, so a
// selection always remains for the casts in FetchList.
void SetIndex(QComboBox* aBox, int aIndex, int aDefault) {
  aBox->setCurrentIndex(aIndex >= 0 && aIndex < aBox->count() ? aIndex : aDefault);
}

}  // namespace

// The order has to match ETimeLevel, because the selected index is cast to it for both loading and
// deleting.
QStringList TimeUnitCaptions() { return {Tr("Seconds"), Tr("Minutes"), Tr("Hours"), Tr("Days")}; }

// A negative number is accepted, as the field's validator allows a leading minus. An empty text or
// a lone "-" gives no value.
std::optional<int> FilterAmount(const QString& aText) {
  bool ok = false;
  const int value = aText.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// ---- TStatusGridModel ----

TStatusGridModel::TStatusGridModel(QObject* aParent) : TRecordGridModel<StatusStructRecord>(aParent) {
  SetHeader(ColumnOf(QStringLiteral("StatusTime")), Tr("When"));
  SetHeader(ColumnOf(QStringLiteral("StatusMessage")), Tr("Message"));
  SetColumn(QStringLiteral("StatusLevel"), Tr("Level"), TGridSort::TextNoCase, [](const StatusStructRecord& r) {
    return TGridCell{StatusLevelText(r.StatusLevel), {}, {}};
  });
  // Kept because data runs for each cell and role and needs to recognise this column without a
  // lookup by name.
  FLevelColumn = ColumnOf(QStringLiteral("StatusLevel"));
}

QVariant TStatusGridModel::data(const QModelIndex& aIndex, int aRole) const {
  // The row is tested before Record is called, so an index past the present rows goes to the base
  // class. A valid mark takes precedence over the base class's answer for the same role;
  // everything else falls through.
  if (aIndex.isValid() && aIndex.row() < rowCount()) {
    const QVariant mark = TroubleMark(aIndex.column(), FLevelColumn, aRole, Record(aIndex.row()).StatusLevel);
    if (mark.isValid()) return mark;
  }
  return TRecordGridModel<StatusStructRecord>::data(aIndex, aRole);
}

// ---- TSessionGridModel ----

TSessionGridModel::TSessionGridModel(QObject* aParent) : TRecordGridModel<SessionStructRecord>(aParent) {
  SetHeader(ColumnOf(QStringLiteral("SessionID")), Tr("Session ID"));
  SetHeader(ColumnOf(QStringLiteral("Username")), Tr("Username"));
  SetHeader(ColumnOf(QStringLiteral("IPAddress")), Tr("IP Address"));
  SetHeader(ColumnOf(QStringLiteral("Roles")), Tr("Roles"));
  // A session identifier is a login's credential: the start tells sessions apart, the
  // whole shows only on demand.
  SetSecret(ColumnOf(QStringLiteral("SessionID")), 8);
}

bool TSessionGridModel::IsOwnSession(int aRow) const {
  // Until the own identifier is known no row matches, not even one whose identifier is empty.
  // Upper and lower case count as equal.
  return !FOwnSessionID.isEmpty() &&
         QString::fromStdString(Record(aRow).SessionID).compare(FOwnSessionID, Qt::CaseInsensitive) == 0;
}

QVariant TSessionGridModel::data(const QModelIndex& aIndex, int aRole) const {
  // Only the first cell of the own row is coloured. The role is tested first, so the identifiers
  // are not compared for the many requests that ask for something else.
  if (aRole == Qt::BackgroundRole && aIndex.isValid() && aIndex.column() == 0 && aIndex.row() < rowCount() &&
      IsOwnSession(aIndex.row())) {
    return PaletteMarkColor(kOwnSessionRowColor);
  }
  return TRecordGridModel<SessionStructRecord>::data(aIndex, aRole);
}

// ---- TfStatus ----

TfStatus::TfStatus(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{.FormName = QStringLiteral("fStatus"),
                                     .GridName = QStringLiteral("sStatus"),
                                     .Caption = Tr("Service Status"),
                                     .HelpContext = 1800,
                                     .CanAdd = false,
                                     .CanModify = false,
                                     .CanDelete = false}) {
  SetNewestFirstColumn(QStringLiteral("StatusTime"));
  FModel = new TStatusGridModel(this);
  SetGridModel(FModel);

  eTimeOffset = new QLineEdit(this);
  eTimeOffset->setObjectName(QStringLiteral("eTimeOffset"));
  eTimeOffset->setAlignment(Qt::AlignRight);
  eTimeOffset->setFixedWidth(70);
  eTimeOffset->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?\\d*")), eTimeOffset));
  cbTimeOffsetType = MakeList(this, "cbTimeOffsetType", TimeUnitCaptions());
  cbMinLevel = MakeList(this, "cbMinLevel", LevelCaptions());
  cbMaxLevel = MakeList(this, "cbMaxLevel", LevelCaptions());

  auto* amountLabel = new QLabel(Tr("&Amount"), this);
  amountLabel->setBuddy(eTimeOffset);
  auto* filters = new QHBoxLayout;
  filters->addWidget(amountLabel);
  filters->addWidget(eTimeOffset);
  filters->addWidget(cbTimeOffsetType);
  filters->addSpacing(16);
  filters->addWidget(new QLabel(Tr("Min. Level"), this));
  filters->addWidget(cbMinLevel);
  filters->addWidget(new QLabel(Tr("Max. Level"), this));
  filters->addWidget(cbMaxLevel);
  filters->addStretch();
  // Puts the filters above what the base window has already laid out. The cast is unchecked and
  // needs the base window's layout to be a QVBoxLayout.
  static_cast<QVBoxLayout*>(layout())->insertLayout(0, filters);

  aDeleteOlder = MakeAction(Tr("&Delete"));
  aDeleteOlder->setObjectName(QStringLiteral("aDeleteOlder"));
  aDeleteOlder->setEnabled(false);
  AddButton(aDeleteOlder)->setObjectName(QStringLiteral("bDeleteOlder"));
  connect(aDeleteOlder, &QAction::triggered, this, [this] { RunGuarded(this, [this] { DeleteOlder(); }); });

  // The filters as they were last time; read before the first load.
  try {
    const TConsoleSettings settings;
    eTimeOffset->setText(settings.GetFilterValue(*this, QStringLiteral("eTimeOffset"), QString()));
    SetIndex(cbTimeOffsetType, settings.GetFilterValue(*this, QStringLiteral("cbTimeOffsetType"), 3), 3);
    SetIndex(cbMinLevel, settings.GetFilterValue(*this, QStringLiteral("cbMinLevel"), 2), 2);
    SetIndex(cbMaxLevel, settings.GetFilterValue(*this, QStringLiteral("cbMaxLevel"), 4), 4);
  } catch (const std::exception&) {
    // The read may fail halfway, so each list is set again to the same defaults as above: unit 3
    // is Days, and the levels are 2 and 4. The amount may stay empty, which FetchList turns into
    // 1.
    SetIndex(cbTimeOffsetType, 3, 3);
    SetIndex(cbMinLevel, 2, 2);
    SetIndex(cbMaxLevel, 4, 4);
  }

  // A delete removes what the amount and unit of the last load named.
  connect(eTimeOffset, &QLineEdit::textEdited, aDeleteOlder, [this] { aDeleteOlder->setEnabled(false); });
  // The level lists have no such connection, because DeleteStatus is given only the amount and the
  // unit. For the amount, textEdited reacts to typing and not to setText, so the 1 that FetchList
  // may fill in does not count as an edit.
  connect(cbTimeOffsetType, &QComboBox::currentIndexChanged, aDeleteOlder, [this] { aDeleteOlder->setEnabled(false); });
}

bool TfStatus::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfStatus form(aOwner, aService);
  return form.exec() == QDialog::Accepted;
}

void TfStatus::FetchList() {
  // Disabled before the first call that can throw, so Delete stays off after a failed load.
  aDeleteOlder->setEnabled(false);
  IConsoleClient& service = ConnectedService(FService);
  const std::optional<int> amount = FilterAmount(eTimeOffset->text());
  // The field is made to show the amount really used. It also means that after a load the field
  // holds a number, so Delete and its question name the same amount as the list.
  if (!amount) eTimeOffset->setText(QStringLiteral("1"));
  StatusArray list = service.GetStatus(0, amount.value_or(1), static_cast<ETimeLevel>(cbTimeOffsetType->currentIndex()),
                                       static_cast<EStatusLevels>(cbMinLevel->currentIndex()),
                                       static_cast<EStatusLevels>(cbMaxLevel->currentIndex()));
  FModel->SetRecords(std::move(list.Items()));
  // With no records listed, Delete stays off.
  aDeleteOlder->setEnabled(FModel->rowCount() > 0);
}

QString TfStatus::DeleteOlderQuestion() const {
  // Both values go into one arg call, which fills the places in a single pass. An amount of 7 with
  // Days reads "older than 7 Days ?".
  return Tr("Are you sure you want to delete all the status records older than %1 %2 ?")
      .arg(QString::number(FilterAmount(eTimeOffset->text()).value_or(0)), cbTimeOffsetType->currentText());
}

// An exception from DeleteStatus leaves this method before the reload and passes up to RunGuarded.
// The inner block ends this busy cursor before LoadList starts.
void TfStatus::DeleteOlder() {
  if (!AskDeleteYesNo(this, DeleteOlderQuestion())) return;
  {
    const TBusyCursor busy;
    ConnectedService(FService).DeleteStatus(FilterAmount(eTimeOffset->text()).value_or(0),
                                            static_cast<ETimeLevel>(cbTimeOffsetType->currentIndex()));
  }
  LoadList(true);
}

// The filters are stored however the window is closed, and before the base class closes it.
void TfStatus::done(int aResult) {
  try {
    TConsoleSettings settings;
    settings.SaveFilterValue(*this, QStringLiteral("eTimeOffset"), eTimeOffset->text());
    settings.SaveFilterValue(*this, QStringLiteral("cbTimeOffsetType"), cbTimeOffsetType->currentIndex());
    settings.SaveFilterValue(*this, QStringLiteral("cbMinLevel"), cbMinLevel->currentIndex());
    settings.SaveFilterValue(*this, QStringLiteral("cbMaxLevel"), cbMaxLevel->currentIndex());
  } catch (const std::exception&) {
    // The window closes even when its filters cannot be stored.
  }
  TListWindow::done(aResult);
}

// ---- TfSession ----

TfSession::TfSession(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{.FormName = QStringLiteral("fSession"),
                                     .GridName = QStringLiteral("sSession"),
                                     .Caption = Tr("Login Sessions"),
                                     .HelpContext = 1500,
                                     .CanAdd = false,
                                     .CanModify = false,
                                     .CanDelete = false}) {
  FModel = new TSessionGridModel(this);
  SetGridModel(FModel);
}

bool TfSession::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfSession form(aOwner, aService);
  return form.exec() == QDialog::Accepted;
}

void TfSession::FetchList() {
  IConsoleClient& service = ConnectedService(FService);
  // The identifier is asked for once and kept for later refreshes; an empty answer is not kept as
  // final, so the next load asks again.
  if (FSessionID.isEmpty()) FSessionID = QString::fromStdString(service.MySessionID());
  // Set before the records arrive, so that the own row is already recognised when the new rows are
  // first drawn.
  FModel->SetOwnSessionID(FSessionID);
  SessionArray list = service.GetSessions();
  FModel->SetRecords(std::move(list.Items()));
}

}  // namespace vlm
