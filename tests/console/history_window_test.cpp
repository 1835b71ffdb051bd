// The history window: the grid's columns and texts made from the record description,
// the window's filters, delete and column chooser against the real service, and its
// failures on the in-process fake service.
#include "common/datetime.h"
#include "console/client/console_settings.h"
#include "console/windows/history_window.h"
#include "console/windows/status_windows.h"
#include "fake_console_client.h"
#include "service_window_support.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// Every record it returns is a successful incremental run (result 14, backup type 2) that differs
// only in user, profile, computer and age. The age counts back from the call, so a test can tell
// which records fall inside a time filter.
HistoryStructRecord Run(const std::string& aLogin, const std::string& aProfile, const std::string& aComputer,
                        double aHoursAgo) {
  HistoryStructRecord r;
  r.LoginUsername = aLogin;
  r.ProfileName = aProfile;
  r.ComputerName = aComputer;
  r.Username = "alice";
  r.ProfileType = 3;
  r.BackupType = 2;
  r.RunResult = 14;
  r.CloudType = 11;
  r.FilesScannedCnt = 1234;
  r.BytesCopiedToDest = 987654321;
  // Date-times count in days, so hours are divided by 24: an age of 3 hours subtracts 0.125, and
  // 30 hours subtracts 1.25.
  r.ThreadStartTime = NowUTC() - aHoursAgo / 24.0;
  return r;
}

// Finds the column by field name, so the tests that use it keep working when columns move. aRow is
// a row of the model, in load order, not a row as the grid shows it.
QString CellText(const THistoryGridModel& aModel, int aRow, const char* aField) {
  return aModel.Cell(aRow, aModel.ColumnOf(QLatin1String(aField))).Text;
}

// Returns one column in the order on screen. The sort and the quick filter live in the grid while
// the model keeps its own order, so each shown row goes through SourceRow before its cell is read.
QStringList ColumnTexts(TfHistory& aWindow, const char* aField) {
  QStringList texts;
  const int column = aWindow.Model()->ColumnOf(QLatin1String(aField));
  for (int r = 0; r < aWindow.RowCount(); ++r)
    texts << aWindow.Model()->Cell(aWindow.Grid()->SourceRow(r), column).Text;
  return texts;
}

}  // namespace

// QtTest runs the private slots as tests, in the order they are declared. initTestCase and init
// are called by name around them, and a slot ending in _data supplies the rows for the test it is
// named after.
class HistoryWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Must come before any settings are read, so that the INI file lands in the temporary
    // directory and the user's own console settings stay untouched.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    // The expected texts contain grouped numbers such as "1,200", which would differ under another
    // system locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }

  // Runs before each test, so filters and hidden columns saved by one do not reach the next. The
  // reopening check below needs the file to survive, which is why both of its windows are in one
  // test.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void columnsComeFromTheRecordDescription() {
    THistoryGridModel model;
    // The row number in column 0 plus 58 record fields. The column chooser leaves the row number
    // out, and its test counts the same 58, so a new field changes both numbers.
    QCOMPARE(model.columnCount(), 59);
    const QList<QPair<int, QString>> headers = {{0, "Row"},
                                                {1, "Login Username"},
                                                {4, "Part of Group?"},
                                                {7, "Thread Start Time"},
                                                {10, "Restore?"},
                                                {14, "Abort Reason"},
                                                {16, "Files Scanned"},
                                                {44, "Destination Versions Restored"},
                                                {45, "Bytes Copied to Source"},
                                                {51, "Compression Errors"},
                                                {56, "Bytes Free on Destination"},
                                                {57, "Cloud Type"},
                                                {58, "Cloud Container"}};
    // Checking headers at scattered positions is enough to notice a field inserted or removed in
    // the middle, because each column after it shifts.
    for (const auto& [column, header] : headers) QCOMPARE(model.headerData(column, Qt::Horizontal).toString(), header);
    // The sort kind decides what is compared: Object columns compare the stored value, text
    // columns the displayed text. numbersAndSorting shows the difference in the resulting order.
    QCOMPARE(model.Columns()[20].Sort, TGridSort::Object);
    QCOMPARE(model.Columns()[47].Sort, TGridSort::Object);
    QCOMPARE(model.Columns()[47].Format, TGridFormat::Bytes);
    QCOMPARE(model.Columns()[8].Sort, TGridSort::Object);
    QCOMPARE(model.Columns()[10].Sort, TGridSort::Check);
    QCOMPARE(model.Columns()[13].Sort, TGridSort::TextNoCase);
  }

  void codeTexts_data() {
    QTest::addColumn<int>("runResult");
    QTest::addColumn<int>("abortReason");
    QTest::addColumn<int>("backupType");
    QTest::addColumn<int>("cloudType");
    QTest::addColumn<QStringList>("texts");  // run result, abort reason, backup type, cloud type
    // The record does carry abort reason 3, but a successful result wins and the cell stays empty.
    QTest::newRow("success hides the abort reason") << 14 << 3 << 1 << 1 << QStringList{"Success", "", "Full", "S3"};
    // Abort reason 0 is a real reason, not a missing one: with an aborted run it has to read
    // "User".
    QTest::newRow("aborted by the user") << 12 << 0 << 2 << 14
                                         << QStringList{"Aborted", "User", "Incremental", "OneDrive Business"};
    // A reason without a text shows its number, so code 17 can still be told from other unknown
    // codes.
    QTest::newRow("time limit, unknown reason")
        << 23 << 17 << 3 << 23 << QStringList{"Timelimit Reached", "Unknown (17)", "Differential", "SharePoint"};
    // An unknown run result has a fixed text without its number, while backup and cloud types show
    // theirs. Zero, the value of an unset field, counts as unknown for both types.
    QTest::newRow("unknown codes") << 99 << 5 << 0 << 0
                                   << QStringList{"Unknown Error", "", "Unknown (0)", "Unknown (0)"};
    // Backup type 4 and cloud type 24 each lie one above a code that has a text in the row before,
    // which checks the upper end of those lookups.
    QTest::newRow("elevation") << 24 << 16 << 4 << 24
                               << QStringList{"Too many files would be deleted",
                                              "Not running in the correct elevation state", "Unknown (4)",
                                              "Unknown (24)"};
  }
  void codeTexts() {
    QFETCH(int, runResult);
    QFETCH(int, abortReason);
    QFETCH(int, backupType);
    QFETCH(int, cloudType);
    QFETCH(QStringList, texts);
    HistoryStructRecord r;
    r.RunResult = runResult;
    r.AbortReason = abortReason;
    r.BackupType = backupType;
    r.CloudType = cloudType;
    THistoryGridModel model;
    model.SetRecords({r});
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the list would otherwise split the macro's arguments.
    QCOMPARE((QStringList{CellText(model, 0, "RunResult"), CellText(model, 0, "AbortReason"),
                          CellText(model, 0, "BackupType"), CellText(model, 0, "CloudType")}),
             texts);
  }

  void numbersAndSorting() {
    std::vector<HistoryStructRecord> records(3);
    records[0].FilesScannedCnt = 1200;
    records[0].BytesCopiedToSrc = 1200;
    records[1].FilesScannedCnt = 999;
    records[1].BytesCopiedToSrc = 999;
    // A negative count is displayed as 0 but keeps its value for sorting, so this row still comes
    // before 999.
    records[2].FilesScannedCnt = -4;
    // Too large for 32 bits, so a byte total narrowed on its way to the cell would fail here.
    records[2].BytesCopiedToSrc = 5'000'000'000;
    records[2].ThreadStartTime = 1.0;  // not set
    records[0].ProfileType = 3;
    THistoryGridModel model;
    model.SetRecords(records);
    QCOMPARE(CellText(model, 0, "FilesScannedCnt"), QString("1,200"));
    QCOMPARE(CellText(model, 2, "FilesScannedCnt"), QString("0"));
    QCOMPARE(CellText(model, 2, "BytesCopiedToSrc"), QString("5,000,000,000"));
    QCOMPARE(CellText(model, 2, "ThreadStartTime"), QString());
    QCOMPARE(CellText(model, 0, "ProfileType"), QString("Backup"));

    TGridView view;
    view.SetGridModel(&model);
    view.PrepareGrid();
    // Sorts the view by a field and returns the model rows in their new order. The model itself is
    // not reordered, so the numbers are indexes into records.
    const auto sortedRows = [&](const char* aField) {
      view.sortByColumn(model.ColumnOf(QLatin1String(aField)), Qt::AscendingOrder);
      QList<int> rows;
      for (int r = 0; r < view.DataRowCount(); ++r) rows << view.SourceRow(r);
      return rows;
    };
    // Ascending by value gives -4, 999, 1200, which is rows 2, 1, 0. Sorting the displayed texts
    // would put "1,200" before "999" and give 2, 0, 1.
    QCOMPARE(sortedRows("FilesScannedCnt"), (QList<int>{2, 1, 0}));
    QCOMPARE(sortedRows("BytesCopiedToSrc"), (QList<int>{1, 0, 2}));

    // Byte totals show readable, with the exact number in the tooltip and the export.
    QLocale::setDefault(QLocale::c());
    // 5,000,000,000 divided by 1024 three times is about 4.66, shown as 4.7 GiB. The C locale
    // writes no group separators, hence the plain digits expected in the tooltip.
    const QModelIndex bytes = model.index(2, model.ColumnOf("BytesCopiedToSrc"));
    QCOMPARE(bytes.data().toString(), QString("4.7 GiB"));
    QCOMPARE(bytes.data(Qt::ToolTipRole).toString(), QString("5000000000 bytes"));
    // The default locale belongs to the whole process. Without this the export check below and the
    // tests that follow would run under the C locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    view.sortByColumn(0, Qt::AscendingOrder);
    // RowSource counts shown rows from 1, so 3 is the third row, which is records[2] again after
    // sorting by the row number.
    QCOMPARE(view.RowSource()(3)->value(model.ColumnOf("BytesCopiedToSrc")), QString("5,000,000,000"));
  }

  void failedRunsAreMarked() {
    std::vector<HistoryStructRecord> records(3);
    records[0].RunResult = 2;   // success
    records[1].RunResult = 7;   // simulation failed
    records[2].RunResult = 42;  // not a known code
    THistoryGridModel model;
    model.SetRecords(records);
    const int result = model.ColumnOf("RunResult");
    QList<bool> marked;
    for (int r = 0; r < 3; ++r) {
      const bool coloured = model.index(r, 0).data(Qt::BackgroundRole).value<QColor>() == kWarningRowColor;
      const bool bold = model.index(r, result).data(Qt::FontRole).value<QFont>().bold();
      const bool icon = !model.index(r, result).data(Qt::DecorationRole).value<QIcon>().isNull();
      // Colour, bold type and icon have to agree on each row. The colour is read from column 0 and
      // the other two from the result column, so the colour is checked outside the cell that
      // causes it.
      QCOMPARE(coloured, bold);
      QCOMPARE(coloured, icon);
      marked << coloured;
    }
    // Only the known failure is marked. The unknown code 42 stays plain, although its text may
    // read like an error.
    QCOMPARE(marked, (QList<bool>{false, true, false}));
  }

  void aCancelledFillKeepsTheRowsSoFar() {
    THistoryGridModel model;
    QList<int> reported;
    // The callback receives the number of rows filled so far and the total, and returning false
    // stops the fill. Here it agrees at 10 and 20 and refuses at 30, so 30 of the 45 records
    // remain.
    const int filled = FillHistoryGrid(model, std::vector<HistoryStructRecord>(45), [&](int aRow, int aTotal) {
      reported << aRow;
      return aTotal == 45 && aRow < 30;
    });
    QCOMPARE(reported, (QList<int>{10, 20, 30}));
    QCOMPARE(filled, 30);
    QCOMPARE(model.rowCount(), 30);
    // Fewer records than one reporting step must still all be filled and counted.
    QCOMPARE(FillHistoryGrid(model, std::vector<HistoryStructRecord>(7), [](int, int) { return true; }), 7);
  }

  void filtersDeleteAndColumnChooserAgainstTheService() {
    TLoggedIn login;
    // The ages are chosen for the time filters: 1, 2 and 3 hours fall within the last 12 hours,
    // while 30 hours is reached only by a range of two days. PC1 and pc1 differ in case alone.
    for (const HistoryStructRecord& r : {Run("agent1", "Nightly", "PC1", 1), Run("agent1", "Weekly", "pc1", 2),
                                         Run("agent2", "Nightly", "PC2", 3), Run("agent2", "Nightly", "PC2", 30)}) {
      QCOMPARE(login.Client->AddHistory(r), std::string());
    }
    // Empty user and profile filters select everything, so the service returns three of the four
    // runs.
    QCOMPARE(login.Client->GetHistory(0, 12, ETL_Hours, "", "").Count(), 3);

    {
      // First opening: the last 12 hours of every user, profile and computer.
      TBoxAnswers boxes;
      TfHistory window(nullptr, login.Client.get());
      window.show();
      QCOMPARE(window.eTimeOffset->text(), QString("12"));
      QCOMPARE(window.cbTimeOffsetType->currentText(), QString("Hours"));
      QCOMPARE(window.RowCount(), 3);
      QVERIFY(window.aDeleteListed->isEnabled());
      QVERIFY(window.aExport->isEnabled());
      QCOMPARE(boxes.Texts, QStringList());
      // Newest first until the user sorts otherwise.
      QCOMPARE(window.Grid()->SortColumn(), window.Model()->ColumnOf("ThreadStartTime"));
      QVERIFY(!window.Grid()->SortAscending());
      QCOMPARE(ColumnTexts(window, "ComputerName"), (QStringList{"PC1", "pc1", "PC2"}));
      SaveRendering(window, "history");
      // The delete is off while the quick filter hides rows.
      window.eQuickFilter->setText("pc2");
      // Applied directly so that the row count can be checked at once instead of after a wait.
      window.ApplyQuickFilter();
      QCOMPARE(window.RowCount(), 1);
      QVERIFY(!window.aDeleteListed->isEnabled());
      window.eQuickFilter->clear();
      window.ApplyQuickFilter();
      QVERIFY(window.aDeleteListed->isEnabled());

      // The computer filter is applied in the console, ignoring case; no delete then.
      window.cbComputer->setText("pc1");
      // Typing in the filter is enough to turn the delete off. The rows shown no longer match the
      // filters, and the delete works from the filters.
      QVERIFY(!window.aDeleteListed->isEnabled());
      window.aRefresh->trigger();
      QCOMPARE(ColumnTexts(window, "ComputerName").size(), 2);
      QVERIFY(!window.aDeleteListed->isEnabled());

      window.cbComputer->clear();
      window.cbUser->setEditText("agent2");
      window.aRefresh->trigger();
      QCOMPARE(ColumnTexts(window, "LoginUsername"), QStringList{"agent2"});
      QVERIFY(window.aDeleteListed->isEnabled());
      // Changing the unit disables the delete until the next load.
      window.cbTimeOffsetType->setCurrentIndex(ETL_Days);
      QVERIFY(!window.aDeleteListed->isEnabled());
      window.eTimeOffset->setText("2");
      window.aRefresh->trigger();
      // Two days reach back 48 hours, so agent2's run from 30 hours ago joins the one from 3 hours
      // ago.
      QCOMPARE(window.RowCount(), 2);
      QVERIFY(window.aDeleteListed->isEnabled());

      // The name lists hold an empty entry and the names the service knows.
      QCOMPARE(window.cbUser->itemText(0), QString());
      // findText returns -1 for a missing name and 0 is the empty entry, so a real name has to be
      // above 0.
      QVERIFY(window.cbUser->findText("agent1") > 0);
      QVERIFY(window.cbProfile->findText("Weekly") > 0);

      // Deleting asks, removes what the filters select and loads again.
      boxes.Answers = {QMessageBox::No};
      window.aDeleteListed->trigger();
      QCOMPARE(window.RowCount(), 2);
      boxes.Answers = {QMessageBox::Yes};
      window.aDeleteListed->trigger();
      // The question appears twice, once for No and once for Yes. The third text comes from the
      // reload after the delete, which finds nothing left for agent2.
      QCOMPARE(boxes.Texts,
               (QStringList{"Are you sure you want to delete all these history records?",
                            "Are you sure you want to delete all these history records?", "No data was returned"}));
      QCOMPARE(window.RowCount(), 0);
      QVERIFY(!window.aDeleteListed->isEnabled());
      QVERIFY(!window.aExport->isEnabled());

      // A text that is not a number loads as 1.
      window.cbUser->setEditText(QString());
      window.eTimeOffset->setText(QString());
      window.aRefresh->trigger();
      QCOMPARE(window.eTimeOffset->text(), QString("1"));
      // The unit is still days, so "1" covers 24 hours and finds agent1's runs from 1 and 2 hours
      // ago. Both of agent2's are gone.
      QCOMPARE(window.RowCount(), 2);

      // The chooser: 58 headers sorted by text in sub-menus of at most 15.
      QMenu* popup = window.Popup();
      QStringList captions;
      int entries = 0;
      for (QAction* action : popup->actions()) {
        if (!action->menu()) continue;
        captions << action->text();
        entries += action->menu()->actions().size();
        QVERIFY(action->menu()->actions().size() <= 15);
      }
      QCOMPARE(entries, 58);
      // 58 headers in groups of 15 make three full sub-menus and one of 13. Each caption joins the
      // first and last header of its group.
      QCOMPARE(captions.size(), 4);
      QCOMPARE(captions[0], QString("Abort Reason...Computer Name"));
      QAction* restore = nullptr;
      for (QAction* sub : popup->actions()) {
        if (!sub->menu()) continue;
        for (QAction* action : sub->menu()->actions()) {
          if (action->text() == "Restore?") restore = action;
        }
      }
      // The null check comes first because QVERIFY leaves the test when it fails, before the
      // pointer is used below.
      QVERIFY(restore && restore->isChecked());
      restore->trigger();
      QVERIFY(!window.Grid()->IsColumnVisible(window.Model()->ColumnOf("Restore")));
      // Set without a refresh: accept has to save what the filter fields hold, not what was last
      // loaded.
      window.cbComputer->setText("PC2");
      window.accept();
    }
    {
      // Reopened: the hidden column stays hidden and the filters are back.
      TBoxAnswers boxes;
      TfHistory window(nullptr, login.Client.get());
      window.show();
      QVERIFY(!window.Grid()->IsColumnVisible(window.Model()->ColumnOf("Restore")));
      QCOMPARE(window.eTimeOffset->text(), QString("1"));
      QCOMPARE(window.cbTimeOffsetType->currentIndex(), int(ETL_Days));
      QCOMPARE(window.cbComputer->text(), QString("PC2"));
      // The saved filters are already in force for the first load. PC2 belonged to agent2's
      // deleted runs, so nothing matches.
      QCOMPARE(window.RowCount(), 0);
      QVERIFY(!window.aDeleteListed->isEnabled());
      QCOMPARE(boxes.Texts, QStringList());  // no message on the first load
      window.reject();
    }
  }

  // A failed load is told once and the grid keeps what it had; an abandoned one (a
  // cancelled wait, a loss told already) is not told at all.
  void aLostServiceIsShownAndTheWindowStaysUsable() {
    TFakeConsoleClient fake;
    QCOMPARE(fake.AddHistory(Run("agent1", "Nightly", "PC1", 1)), std::string());
    TBoxAnswers boxes;
    TfHistory window(nullptr, &fake);
    window.show();
    QCOMPARE(window.RowCount(), 1);
    // The user confirms the delete, but the call is given up. The record must remain, and the
    // question must be the only text shown.
    fake.AbandonNext("DeleteHistory");
    boxes.Answers = {QMessageBox::Yes};
    window.aDeleteListed->trigger();
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to delete all these history records?"});
    QCOMPARE(fake.History.size(), size_t(1));
    fake.FailNext("GetHistory", "Call failed: Request aborted");
    window.aRefresh->trigger();
    // mid(1) skips the delete question, leaving what the failed refresh added.
    QCOMPARE(boxes.Texts.mid(1), QStringList{"Call failed: Request aborted"});
    QCOMPARE(window.RowCount(), 1);  // the grid keeps what it had
    fake.AbandonNext("GetHistory");
    window.aRefresh->trigger();
    // Still the question and the one error, so the abandoned load added no text.
    QCOMPARE(boxes.Texts.size(), 2);
    QCOMPARE(window.RowCount(), 1);
    window.reject();
  }
};

// Supplies main with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(HistoryWindowTest)
#include "history_window_test.moc"
