/*
 * Shows the service's audit entries for a time range and an optional user in a read-only list.
 * FetchList reads the filter fields at load time, passes MaxRecords to the service as the limit,
 * strips the marker that signals a cut list and gives the rest to TAuditGridModel. The model names
 * the columns and colours the first cell of entries whose outcome is not a success.
 */
#include "console/windows/audit_window.h"

#include "console/client/console_client.h"
#include "console/windows/status_windows.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfAudit", aText); }

QDateTimeEdit* MakeDateTimeEdit(QWidget* aParent, const char* aName, const QDateTime& aValue) {
  auto* edit = new QDateTimeEdit(aValue, aParent);
  edit->setObjectName(QLatin1String(aName));
  edit->setCalendarPopup(true);
  edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  return edit;
}

}  // namespace

// ---- TAuditGridModel ----

TAuditGridModel::TAuditGridModel(QObject* aParent) : TRecordGridModel<AuditStructRecord>(aParent) {
  SetHeader(ColumnOf(QStringLiteral("AuditTime")), Tr("When"));
  SetHeader(ColumnOf(QStringLiteral("Username")), Tr("Username"));
  SetHeader(ColumnOf(QStringLiteral("IPAddress")), Tr("IP Address"));
  SetHeader(ColumnOf(QStringLiteral("FunctionName")), Tr("Function"));
  SetHeader(ColumnOf(QStringLiteral("Argument")), Tr("Argument"));
  SetHeader(ColumnOf(QStringLiteral("Outcome")), Tr("Outcome"));
}

// The comparison is exact and case-sensitive: "Success" or an empty outcome counts as not
// succeeded.
bool TAuditGridModel::Succeeded(const AuditStructRecord& aRecord) { return aRecord.Outcome == "success"; }

QVariant TAuditGridModel::data(const QModelIndex& aIndex, int aRole) const {
  // The order of the tests matters: Record() is reached after the index has proved valid and its
  // row lies below rowCount().
  if (aRole == Qt::BackgroundRole && aIndex.isValid() && aIndex.column() == 0 && aIndex.row() < rowCount() &&
      !Succeeded(Record(aIndex.row()))) {
    return kWarningRowColor;
  }
  return TRecordGridModel<AuditStructRecord>::data(aIndex, aRole);
}

// ---- TfAudit ----

TfAudit::TfAudit(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{.FormName = QStringLiteral("fAudit"),
                                     .GridName = QStringLiteral("sAudit"),
                                     .Caption = Tr("Audit Trail"),
                                     .HelpContext = 1900,
                                     .CanAdd = false,
                                     .CanModify = false,
                                     .CanDelete = false}) {
  FModel = new TAuditGridModel(this);
  SetGridModel(FModel);

  // The last seven days up to the end of today.
  const QDate today = QDate::currentDate();
  // Opened on 10 May, the range starts on 3 May at 00:00:00 and ends on 10 May at 23:59:59. The
  // date is read once, so both ends agree even at midnight.
  dtFrom = MakeDateTimeEdit(this, "dtFrom", QDateTime(today.addDays(-7), QTime(0, 0)));
  dtTo = MakeDateTimeEdit(this, "dtTo", QDateTime(today, QTime(23, 59, 59)));
  eUser = new QLineEdit(this);
  eUser->setObjectName(QStringLiteral("eUser"));
  eUser->setPlaceholderText(Tr("all users"));
  eUser->setFixedWidth(160);
  lLimit = new QLabel(this);
  lLimit->setObjectName(QStringLiteral("lLimit"));
  lLimit->setVisible(false);

  auto* fromLabel = new QLabel(Tr("&From"), this);
  fromLabel->setBuddy(dtFrom);
  auto* toLabel = new QLabel(Tr("&To"), this);
  toLabel->setBuddy(dtTo);
  auto* userLabel = new QLabel(Tr("&User"), this);
  userLabel->setBuddy(eUser);
  auto* filters = new QHBoxLayout;
  filters->addWidget(fromLabel);
  filters->addWidget(dtFrom);
  filters->addWidget(toLabel);
  filters->addWidget(dtTo);
  filters->addSpacing(16);
  filters->addWidget(userLabel);
  filters->addWidget(eUser);
  filters->addStretch();
  // The cast relies on TListWindow having a QVBoxLayout as its layout; with another type it would
  // be undefined behaviour. Positions 0 and 1 put the filters and the notice above what the base
  // class laid out.
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  layout->insertLayout(0, filters);
  layout->insertWidget(1, lLimit);

  // Return in the user filter loads the list instead of closing the window.
  connect(eUser, &QLineEdit::returnPressed, aRefresh, &QAction::trigger);
}

bool TfAudit::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfAudit form(aOwner, aService);
  return form.exec() == QDialog::Accepted;
}

void TfAudit::FetchList() {
  IConsoleClient& service = ConnectedService(FService);
  // The times in the fields go out as UTC milliseconds since the epoch. The user name is trimmed,
  // so a field of blanks equals an empty one.
  AuditArray list = service.GetAudit(dtFrom->dateTime().toMSecsSinceEpoch(), dtTo->dateTime().toMSecsSinceEpoch(),
                                     eUser->text().trimmed().toStdString(), MaxRecords);
  std::vector<AuditStructRecord>& records = list.Items();
  // The marker arrives as a last record that is not an audit entry. If three records come back and
  // the third carries it, two are shown along with the notice. The emptiness test comes first
  // because back() on an empty vector is undefined.
  const bool cut = !records.empty() && records.back().Outcome == kLimitMarker;
  if (cut) records.pop_back();
  lLimit->setText(cut ? Tr("Only the newest %1 entries are shown; narrow the range to see the others.").arg(MaxRecords)
                      : QString());
  lLimit->setVisible(cut);
  FModel->SetRecords(std::move(records));
}

}  // namespace vlm
