// The fleet health window and the summary's fleet health line: the grid's texts, marks
// and order, the state filter, the History window opened on a pair, and the summary's
// line, on the in-process fake service; then the window against the real service.
#include "common/datetime.h"
#include "console/client/console_settings.h"
#include "console/client/status_summary.h"
#include "console/widgets/grid_marks.h"
#include "console/windows/fleet_health_window.h"
#include "console/windows/history_window.h"
#include "fake_console_client.h"
#include "service_window_support.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace vlm;
using namespace vlm::test;

namespace {

// Builds one pair whose fields agree with each other. With aFailed above 0, the last success is
// put one day before the last run and the result becomes 13, which the grid shows as Failure;
// otherwise both times are equal and the result is 14, shown as Success. Pair("PC-FAIL",
// "failing", 3, 4) ran 3 hours ago and last succeeded 27 hours ago.
FleetHealthStructRecord Pair(const std::string& aComputer, const std::string& aState, double aHoursAgo = 2,
                             int aFailed = 0) {
  FleetHealthStructRecord r;
  r.ComputerName = aComputer;
  r.ProfileName = "Nightly";
  r.State = aState;
  r.ExpectedIntervalMins = 1440;
  // A TDateTime counts in days, so hours are divided by 24.
  r.LastRunTime = NowUTC() - aHoursAgo / 24.0;
  r.LastSuccessTime = aFailed > 0 ? r.LastRunTime - 1.0 : r.LastRunTime;
  r.FailedInARow = aFailed;
  r.RunsSeen = 20;
  r.LastRunResult = aFailed > 0 ? 13 : 14;
  r.Reason = aState + " for a reason";
  return r;
}

// One pair of every state the service names, and one of a state the console does not
// know, in no particular order.
std::vector<FleetHealthStructRecord> EveryState() {
  // gridShowsReadableCellsAndSortsStatesByGravity addresses these by position (0 is ok, 1 failing,
  // 2 learning, 5 the unknown state), so a new pair belongs at the end. The order must also stay
  // different from the one by gravity, or the sort checks would prove nothing.
  return {Pair("PC-OK", "ok"),         Pair("PC-FAIL", "failing", 3, 4),
          Pair("PC-NEW", "learning"),  Pair("PC-LATE", "overdue", 80),
          Pair("PC-ODD", "anomalous"), Pair("PC-NEXT", "resting")};
}

// Reads the keys in the order the window shows them, after sorting and filtering, so one
// comparison checks both the order and the rows kept.
QStringList Computers(TfFleetHealth& aWindow) {
  QStringList names;
  for (int r = 0; r < aWindow.RowCount(); ++r) names << aWindow.KeyAt(r);
  return names;
}

// Holds what the summary passes to its output callback, so that the text and the severity can be
// checked after the call.
struct TLine {
  QString Text;
  int Severity;
};

}  // namespace

class FleetHealthTest : public QObject {
  Q_OBJECT

 private:
  // Holds the settings file of this run. The directory goes away with the test object, so it has
  // to be a member and not a local of initTestCase.
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Has to come before the first use of the console settings, so that the tests neither read nor
    // change the settings of the user who runs them.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    // Expected texts such as "86,400 s" contain the group separator of the locale, so the locale
    // of the machine must not matter.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }

  // Qt Test runs this before each test function and each data row. Without it, a state filter
  // remembered by one test would narrow the list of the next.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void gridShowsReadableCellsAndSortsStatesByGravity() {
    TFleetHealthGridModel model;
    QStringList headers;
    for (int c = 0; c < model.columnCount(); ++c) headers << model.headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, QStringList({"Row", "Computer", "Profile", "State", "Expected Interval", "Last Run",
                                   "Last Success", "Failed in a Row", "Runs Seen", "Last Result", "Reason"}));
    std::vector<FleetHealthStructRecord> records = EveryState();
    // Differs from the 1440 minutes of the other pairs, so that both forms of the interval text
    // occur: 90 minutes give "1 h 30 min", 1440 give "1 d 00 h".
    records[0].ExpectedIntervalMins = 90;
    records[2].LastSuccessTime = 0;  // none yet
    model.SetRecords(records);
    // Finds the column by its field name, so these checks hold when columns are moved; only the
    // header check above fixes their order.
    const auto cell = [&](int aRow, const char* aField) {
      return model.index(aRow, model.ColumnOf(QLatin1String(aField))).data().toString();
    };
    QCOMPARE(cell(0, "State"), QString("OK"));
    QCOMPARE(cell(5, "State"), QString("resting"));
    QCOMPARE(cell(0, "ExpectedIntervalMins"), QString("1 h 30 min"));
    QCOMPARE(cell(1, "ExpectedIntervalMins"), QString("1 d 00 h"));
    // The record holds minutes, the tooltip tells seconds: 1440 * 60 = 86,400.
    QCOMPARE(model.index(1, model.ColumnOf("ExpectedIntervalMins")).data(Qt::ToolTipRole).toString(),
             QString("86,400 s"));
    QCOMPARE(cell(1, "LastRunResult"), QString("Failure"));
    QCOMPARE(cell(0, "LastRunResult"), QString("Success"));
    QCOMPARE(cell(2, "LastSuccessTime"), QString());
    QCOMPARE(cell(1, "LastRunTime"), GridDateTimeText(records[1].LastRunTime));
    QCOMPARE(cell(1, "FailedInARow"), QString("4"));

    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    // Descending means gravest first, and a state the console does not know ranks below "ok". A
    // sort by the shown text would put "resting" at the top instead.
    view.sortByColumn(model.ColumnOf("State"), Qt::DescendingOrder);
    QStringList order;
    // Sorting reorders the view and not the model, so each view row is translated with SourceRow
    // before its record is read.
    for (int r = 0; r < view.DataRowCount(); ++r) order << model.Record(view.SourceRow(r)).ComputerName.c_str();
    QCOMPARE(order, QStringList({"PC-FAIL", "PC-LATE", "PC-ODD", "PC-NEW", "PC-OK", "PC-NEXT"}));
  }

  void statesAreMarkedLikeTrouble_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("marked");
    QTest::addColumn<bool>("bold");  // an error, not only a warning
    QTest::newRow("failing") << "failing" << true << true;
    QTest::newRow("overdue") << "overdue" << true << false;
    QTest::newRow("anomalous") << "anomalous" << true << false;
    QTest::newRow("learning") << "learning" << false << false;
    QTest::newRow("ok") << "ok" << false << false;
    QTest::newRow("unknown") << "resting" << false << false;
  }
  void statesAreMarkedLikeTrouble() {
    QFETCH(QString, state);
    QFETCH(bool, marked);
    QFETCH(bool, bold);
    TFleetHealthGridModel model;
    model.SetRecords({Pair("PC1", state.toStdString())});
    const QModelIndex stateCell = model.index(0, model.ColumnOf("State"));
    // The row number cell carries the warning background for an error as well as for a warning;
    // only the bold state text tells the two apart.
    QCOMPARE(model.index(0, 0).data(Qt::BackgroundRole).value<QColor>() == PaletteMarkColor(kWarningRowColor), marked);
    QCOMPARE(!stateCell.data(Qt::DecorationRole).value<QIcon>().isNull(), marked);
    QCOMPARE(stateCell.data(Qt::FontRole).value<QFont>().bold(), bold);
    // Only the row number and the state are marked.
    QVERIFY(!model.index(0, model.ColumnOf("Reason")).data(Qt::DecorationRole).isValid());
  }

  // Showing the window loads the list once. From then on the state filter and the quick filter
  // work on the records already loaded, which the list of service calls confirms. The second
  // window then starts with the state filter the first one was left with.
  void stateFilterNarrowsTheLoadedPairsAndIsRemembered() {
    TFakeConsoleClient fake;
    fake.FleetHealth = EveryState();
    TfFleetHealth window(nullptr, &fake);
    window.show();
    // Worst first until sorted otherwise.
    QCOMPARE(Computers(window), QStringList({"PC-FAIL", "PC-LATE", "PC-ODD", "PC-NEW", "PC-OK", "PC-NEXT"}));
    QCOMPARE(window.cbState->currentText(), QString("All"));
    const QList<QPair<QString, QStringList>> cases = {
        {"Failing, overdue or anomalous", {"PC-FAIL", "PC-LATE", "PC-ODD"}},
        {"Failing", {"PC-FAIL"}},
        {"Overdue", {"PC-LATE"}},
        {"Anomalous", {"PC-ODD"}},
        {"Learning", {"PC-NEW"}},
        {"OK", {"PC-OK"}},
        {"All", {"PC-FAIL", "PC-LATE", "PC-ODD", "PC-NEW", "PC-OK", "PC-NEXT"}},
    };
    // Ending with "All" shows that the narrower filters only hid the pairs, since all six come
    // back without another load.
    for (const auto& [caption, kept] : cases) {
      window.cbState->setCurrentText(caption);
      // A combo box that is not editable ignores setCurrentText with a text it does not have, so
      // this check tells a missing caption from a wrong selection.
      QCOMPARE(window.cbState->currentText(), caption);
      QCOMPARE(Computers(window), kept);
    }
    // The quick filter and the row count work on what the state filter kept.
    window.cbState->setCurrentText("Failing, overdue or anomalous");
    window.eQuickFilter->setText("late");
    // Called directly, so that the check does not depend on when the window would react to the
    // typed text by itself.
    window.ApplyQuickFilter();
    QCOMPARE(Computers(window), QStringList({"PC-LATE"}));
    // The total is the 3 pairs the state filter kept and not the 6 that were loaded.
    QCOMPARE(window.lRowCount->text(), QString("1 of 3 rows"));
    QCOMPARE(fake.Calls, QStringList({"GetFleetHealth"}));  // filtering asked the service nothing
    window.accept();

    TfFleetHealth again(nullptr, &fake);
    again.show();
    QCOMPARE(again.cbState->currentText(), QString("Failing, overdue or anomalous"));
    QCOMPARE(again.RowCount(), 3);
  }

  void aCappedListSaysSoAndDropsTheMarker() {
    TFakeConsoleClient fake;
    fake.FleetHealth = {Pair("PC1", "ok"), Pair("PC2", "ok"), Pair("PC3", "ok")};
    // The service marks a cut list with an extra last record that has kLimitMarker as its reason.
    // It is not a pair, so it must not become a row.
    fake.FleetHealth.back().Reason = kLimitMarker;
    TfFleetHealth window(nullptr, &fake);
    // Set before show, because showing the window already loads the list.
    window.MaxRecords = 2;
    window.show();
    QCOMPARE(Computers(window), QStringList({"PC1", "PC2"}));
    QVERIFY(window.lLimit->isVisibleTo(&window));
    QCOMPARE(window.lLimit->text(), QString("Only the first 2 pairs are shown."));
    // Two real pairs remain, exactly as many as the limit allows, yet the notice must go: it
    // depends on the marker and not on the number of rows.
    fake.FleetHealth.pop_back();
    window.LoadList(false);
    QVERIFY(!window.lLimit->isVisibleTo(&window));
  }

  void doubleClickAndEnterOpenTheHistoryOfThePair() {
    // The History window's own filters, as the administrator left them.
    TConsoleSettings().SaveFilterText("fHistory", "cbComputer", "OTHER-PC");
    TFakeConsoleClient fake;
    fake.FleetHealth = {Pair("PC-LATE", "overdue", 80), Pair("PC-OK", "ok")};
    // Unlike the "Nightly" of the other pair, so the check shows that the profile comes from the
    // row that was opened.
    fake.FleetHealth[0].ProfileName = "Weekly image";
    TfFleetHealth window(nullptr, &fake);
    window.show();
    // The clicks below need the real position of a cell, which is settled once the window is laid
    // out on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.KeyAt(0), QString("PC-LATE"));

    TBoxAnswers boxes;
    QStringList seen;
    QStringList others;
    // Reads the filters of each History window that comes up and closes it again, so every opening
    // adds exactly one text to seen. Other windows are noted by name, and the test fails if there
    // was one.
    boxes.Dialogs = [&](QWidget* aWindow) {
      auto* history = qobject_cast<TfHistory*>(aWindow);
      if (!history) {
        others << aWindow->objectName();
        return false;
      }
      seen << QStringLiteral("%1|%2|%3|%4 %5")
                  .arg(history->cbComputer->text(), history->cbProfile->currentText(), history->cbUser->currentText(),
                       history->eTimeOffset->text(), history->cbTimeOffsetType->currentText());
      history->reject();
      return true;
    };
    // The last run, a success, was 80 hours ago; one expected interval (a day) before it
    // is 4.3 days ago, so 5 days.
    const QString expected = "PC-LATE|Weekly image||5 Days";
    TGridView& grid = *window.Grid();
    // The row belongs to the sorted model and the column to the source model. Mixing them works
    // because sorting and filtering leave the column numbers alone.
    const QRect cell = grid.visualRect(grid.model()->index(0, window.Model()->ColumnOf("State")));
    // A double-click's first click selects the row, the second opens it.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(seen, QStringList({expected}));
    QVERIFY(window.aShowHistory->isEnabled());

    grid.setFocus();
    // Return is also the key that accepts a dialog, so the grid has to take it before the window
    // does.
    QTest::keyClick(&grid, Qt::Key_Return);
    QCOMPARE(seen, QStringList({expected, expected}));
    QVERIFY(window.isVisible());  // Enter did not close the window
    QVERIFY(fake.Calls.contains("GetHistory"));
    QVERIFY(others.isEmpty());
    QVERIFY(boxes.Texts.isEmpty());

    // Opened on a pair, the History window leaves its own filters as they were.
    QCOMPARE(TConsoleSettings().GetFilterText("fHistory", "cbComputer", QString()), QString("OTHER-PC"));

    // With no row or several rows selected there is no pair to show.
    grid.selectAll();
    QVERIFY(!window.aShowHistory->isEnabled());
    grid.clearSelection();
    QVERIFY(!window.aShowHistory->isEnabled());
  }

  // The result is the age of the last success plus one expected interval, rounded up to whole
  // days. 30 h + 24 h = 54 h gives 3, 50 h + 1 h = 51 h also gives 3, and 9001 h + 168 h = 9169 h,
  // or 382.04 days, gives 383. With no times at all the result is 1.
  void historyLooksBackToBeforeTheLastSuccess_data() {
    QTest::addColumn<double>("lastRunHoursAgo");
    QTest::addColumn<double>("lastSuccessHoursAgo");  // negative: none
    QTest::addColumn<int>("intervalMins");
    QTest::addColumn<int>("days");
    QTest::newRow("success 30 h ago, daily") << 30.0 << 30.0 << 1440 << 3;
    QTest::newRow("failed since, hourly") << 2.0 << 50.0 << 60 << 3;
    QTest::newRow("never succeeded") << 10.0 << -1.0 << 60 << 1;
    QTest::newRow("silent for a year, weekly") << 9001.0 << 9001.0 << 10080 << 383;
    QTest::newRow("no run at all") << -1.0 << -1.0 << 60 << 1;
  }
  void historyLooksBackToBeforeTheLastSuccess() {
    QFETCH(double, lastRunHoursAgo);
    QFETCH(double, lastSuccessHoursAgo);
    QFETCH(int, intervalMins);
    QFETCH(int, days);
    // A fixed time keeps the rounding up to days the same on every run.
    const TDateTime now = EncodeDateTime(2024, 3, 5, 14, 7, 0);
    FleetHealthStructRecord pair;
    pair.ExpectedIntervalMins = intervalMins;
    // A time of 0 stands for "none", which the data rows write as a negative age.
    pair.LastRunTime = lastRunHoursAgo < 0 ? 0 : now - lastRunHoursAgo / 24.0;
    pair.LastSuccessTime = lastSuccessHoursAgo < 0 ? 0 : now - lastSuccessHoursAgo / 24.0;
    QCOMPARE(HealthHistoryDays(pair, now), days);
  }

  // The severity follows the gravest state: 2 with a failing pair, 1 with only overdue or
  // anomalous ones, otherwise 0. States without a pair are left out of the text; learning and ok
  // count only towards the total, so 2 + 1 + 1 are named of 6. The marker of a cut list is not
  // counted at all.
  void summaryLineCountsThePairsInTrouble_data() {
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("severity");
    QTest::newRow("no pairs") << QStringList{} << "Fleet health: no runs have been reported yet" << 0;
    QTest::newRow("all well") << QStringList{"ok", "learning", "ok"} << "Fleet health: all 3 ok" << 0;
    QTest::newRow("warnings") << QStringList{"anomalous", "ok", "overdue", "anomalous"}
                              << "Fleet health: 1 overdue, 2 anomalous of 4" << 1;
    QTest::newRow("failing") << QStringList{"failing", "overdue", "ok", "failing", "learning", "anomalous"}
                             << "Fleet health: 2 failing, 1 overdue, 1 anomalous of 6" << 2;
    QTest::newRow("capped list") << QStringList{"failing", "ok", "marker"} << "Fleet health: 1 failing of 2" << 2;
  }
  void summaryLineCountsThePairsInTrouble() {
    QFETCH(QStringList, states);
    QFETCH(QString, text);
    QFETCH(int, severity);
    FleetHealthArray health;
    for (const QString& state : states) {
      health.Add(Pair("PC", state.toStdString()));
      // The reason makes this record the marker, not its state.
      if (state == "marker") health.Items().back().Reason = kLimitMarker;
    }
    QList<TLine> lines;
    AddFleetHealthLine(health, [&](const QString& aText, int aSeverity) { lines.append({aText, aSeverity}); });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].Text, text);
    QCOMPARE(lines[0].Severity, severity);
  }

  void aFailingFleetHealthCallLeavesTheRestOfTheSummary() {
    TFakeConsoleClient fake;
    fake.Status = {{NowUTC(), "disk low", ESL_Warning}};
    // Fails just the fleet health call, so the status and history lines must still come out,
    // followed by the error as a line of severity 2.
    fake.BeforeCall = [](const QString& aOperation) {
      if (aOperation == "GetFleetHealth") throw std::runtime_error("Call failed: the service went away");
    };
    TConsoleSettings settings;
    QList<TLine> lines;
    RefreshStatusSummary(fake, settings, Now(), [&](const QString& aText, int aSeverity) {
      lines.append({aText, aSeverity});
    });
    QStringList texts;
    for (const TLine& line : lines) texts << line.Text;
    QCOMPARE(fake.Calls, QStringList({"GetStatus", "GetHistory", "GetFleetHealth"}));
    QVERIFY(texts.contains("Getting history..."));
    QVERIFY(texts.filter("disk low").size() == 1);
    QCOMPARE(texts.last(), QString("Fleet health: Call failed: the service went away"));
    QCOMPARE(lines.last().Severity, 2);
  }

  void theWindowShowsWhatTheServiceLearned() {
    TLoggedIn service;
    TClientDataModule& client = *service.Client;
    // Reports one run through the client as a computer would. The lambda must return void, because
    // a failing QCOMPARE returns from the function around it.
    const auto addRun = [&](const std::string& aComputer, int aRunResult, double aHoursAgo) {
      HistoryStructRecord run;
      run.LoginUsername = "admin";
      run.ComputerName = aComputer;
      run.ProfileName = "Nightly";
      run.ProfileType = 3;
      run.RunResult = aRunResult;
      run.ThreadStartTime = NowUTC() - aHoursAgo / 24.0;
      QCOMPARE(client.AddHistory(run), std::string());
    };
    // Oldest first, so the run one hour ago is the latest: three failures in a row, while a single
    // success leaves PC-NEW still learning.
    for (double hoursAgo : {3.0, 2.0, 1.0}) addRun("PC-FAIL", 13, hoursAgo);
    addRun("PC-NEW", 14, 1.5);

    TBoxAnswers boxes;
    TfFleetHealth window(nullptr, service.Client.get());
    window.show();
    QCOMPARE(Computers(window), QStringList({"PC-FAIL", "PC-NEW"}));
    QCOMPARE(window.Model()->index(window.Grid()->SourceRow(0), 3).data().toString(), QString("Failing"));
    const FleetHealthStructRecord& failing = window.Model()->Record(window.Grid()->SourceRow(0));
    QCOMPARE(failing.FailedInARow, 3);
    // Compares with a tolerance of one hour, as NowUTC has moved on since the run was added.
    QVERIFY(std::abs(failing.LastRunTime - (NowUTC() - 1.0 / 24.0)) < 1.0 / 24.0);
    QCOMPARE(window.Model()->Record(window.Grid()->SourceRow(1)).State, std::string("learning"));
    window.cbState->setCurrentText("Failing, overdue or anomalous");
    QCOMPARE(Computers(window), QStringList({"PC-FAIL"}));
    QVERIFY(boxes.Texts.isEmpty());

    QList<TLine> lines;
    AddFleetHealthLine(client.GetFleetHealth(0), [&](const QString& aText, int aSeverity) {
      lines.append({aText, aSeverity});
    });
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].Text, QString("Fleet health: 1 failing of 2"));
  }
};

QTEST_MAIN(FleetHealthTest)
#include "fleet_health_test.moc"
