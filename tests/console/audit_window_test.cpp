// The audit trail window against the real service: the entries of the service's own
// trail with their columns and colours, the date range and user filters, the cap, and
// the export's rows.
#include "console/windows/audit_window.h"
#include "console/client/console_settings.h"
#include "console/windows/status_windows.h"
#include "service_window_support.h"

#include <QAction>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// The texts of one column as the grid shows and exports them, found by its header.
QStringList Column(TfAudit& aWindow, const QString& aHeader) {
  const TGetRowCallback rows = aWindow.Grid()->RowSource();
  const std::optional<QStringList> headers = rows(0);
  const int at = headers ? int(headers->indexOf(aHeader)) : -1;
  QStringList texts;
  for (int r = 1; at >= 0; ++r) {
    const std::optional<QStringList> row = rows(r);
    if (!row) break;
    texts << row->value(at);
  }
  return texts;
}

}  // namespace

class AuditWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void showsTheTrailFilteredByRangeAndUser() {
    TLoggedIn login;
    QCOMPARE(login.Client->AddGroup({"auditors", "read the trail"}), std::string());
    QVERIFY(!login.Client->AddGroup({"auditors", "again"}).empty());
    RpcClient stranger = login.Service.Client();
    stranger.Result(fn::Login, {P::Username("eve"), P::Password("guess")});
    QCOMPARE(login.Client->GetGroups().Count(), 1);  // reading leaves no entry

    TBoxAnswers boxes;
    TfAudit window(nullptr, login.Client.get());
    window.show();
    QCOMPARE(window.windowTitle(), QString("Audit Trail"));
    const auto name = [](const wire::Function& f) {
      return QString::fromUtf8(f.name.data(), static_cast<qsizetype>(f.name.size()));
    };
    QCOMPARE(Column(window, "Function"),
             QStringList({name(fn::Login), name(fn::AddGroup), name(fn::AddGroup), name(fn::Login)}));
    QCOMPARE(Column(window, "Username"), QStringList({"admin", "admin", "admin", "eve"}));
    QCOMPARE(Column(window, "Argument"), QStringList({"", "auditors", "auditors", ""}));
    QCOMPARE(Column(window, "IP Address"), QStringList({"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    const QStringList outcomes = Column(window, "Outcome");
    QCOMPARE(outcomes.value(1), QString("success"));
    QVERIFY(outcomes.value(2) != "success" && !outcomes.value(2).isEmpty());
    QCOMPARE(outcomes.value(3), QString("failed"));
    // Times are shown in local time, like every time of the console.
    const QString when = Column(window, "When").value(0);
    QCOMPARE(when, GridDateTimeText(window.Model()->Record(0).AuditTime));
    QVERIFY(!when.isEmpty());
    QVERIFY(!window.lLimit->isVisible());

    // Entries that did not succeed have a coloured row number.
    TAuditGridModel& model = *window.Model();
    for (int r = 0; r < model.rowCount(); ++r) {
      const bool coloured = model.data(model.index(r, 0), Qt::BackgroundRole).value<QColor>() == kWarningRowColor;
      QCOMPARE(coloured, model.Record(r).Outcome != "success");
    }
    const QStringList headers = {"Row", "When", "Username", "IP Address", "Function", "Argument", "Outcome"};
    for (int c = 0; c < headers.size(); ++c) QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), headers[c]);

    // Sorted by a header, the grid and its export show the new order.
    window.Grid()->sortByColumn(model.ColumnOf("Username"), Qt::DescendingOrder);
    QCOMPARE(Column(window, "Username").value(0), QString("eve"));
    QVERIFY(window.aExport->isEnabled());

    // One user, in any letter case.
    window.eUser->setText("EVE");
    window.aRefresh->trigger();
    QCOMPARE(Column(window, "Username"), QStringList({"eve"}));

    // A range before the entries: nothing, told on a refresh.
    window.eUser->clear();
    window.dtTo->setDateTime(QDateTime::currentDateTime().addSecs(-3600));
    window.aRefresh->trigger();
    QCOMPARE(window.RowCount(), 0);
    QCOMPARE(boxes.Texts, QStringList{"No data was returned"});

    // A cap: the newest entries and a note instead of the marker entry.
    window.dtTo->setDateTime(QDateTime::currentDateTime().addSecs(3600));
    window.MaxRecords = 2;
    window.aRefresh->trigger();
    QCOMPARE(window.RowCount(), 2);
    QVERIFY(!window.lLimit->isHidden());
    QVERIFY(window.lLimit->text().contains("newest 2 entries"));
    QVERIFY(!Column(window, "Outcome").contains(QString::fromLatin1(kLimitMarker)));
    SaveRendering(window, "audit");
    window.accept();
  }
};

QTEST_MAIN(AuditWindowTest)
#include "audit_window_test.moc"
