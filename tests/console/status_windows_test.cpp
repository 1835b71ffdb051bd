// The status log and login-sessions windows on the in-process fake service.
#include "console/client/console_settings.h"
#include "console/windows/status_windows.h"
#include "fake_console_client.h"
#include "service_window_support.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// Message -> whether its row number is coloured, for the rows of the window.
QMap<QString, bool> ColouredByMessage(TfStatus& aWindow) {
  // Keyed by message, so rows with the same text would collapse into one; the test gives its five
  // records different texts.
  QMap<QString, bool> rows;
  TStatusGridModel& model = *aWindow.Model();
  for (int r = 0; r < model.rowCount(); ++r) {
    // A row without a colour yields an invalid QColor here, which does not equal the warning
    // colour and so counts as uncoloured.
    const QVariant colour = model.data(model.index(r, 0), Qt::BackgroundRole);
    rows[QString::fromStdString(model.Record(r).StatusMessage)] = colour.value<QColor>() == kWarningRowColor;
  }
  return rows;
}

}  // namespace

// Drives the real windows against an in-process client. TBoxAnswers records the texts of message
// boxes and supplies the replies, so it is created before the windows that may open one.
class StatusWindowsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // The windows keep their filters in the settings file, so it must lie in the temporary
    // directory before the first window is created.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // Without this, filters saved by an earlier run of a window would replace the defaults that the
  // first opening is checked for.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void levelsAreMarkedByIconAndErrorsInBold() {
    TStatusGridModel model;
    std::vector<StatusStructRecord> records;
    for (int level = ESL_Debug; level <= ESL_Critical; ++level) {
      // The fields are time, message and level; the time plays no part in the marking.
      records.push_back({0, "m", static_cast<EStatusLevels>(level)});
    }
    model.SetRecords(records);
    // Columns are found by field name, so the test does not depend on their order.
    const int column = model.ColumnOf("StatusLevel");
    QStringList marks;
    for (int r = 0; r < model.rowCount(); ++r) {
      const QModelIndex cell = model.index(r, column);
      marks << QStringLiteral("%1%2")
                   .arg(cell.data(Qt::DecorationRole).value<QIcon>().isNull() ? "-" : "icon")
                   .arg(cell.data(Qt::FontRole).value<QFont>().bold() ? " bold" : "");
    }
    // In order from Debug to Critical: warnings get the icon alone, errors and critical entries
    // the icon and bold text.
    QCOMPARE(marks, (QStringList{"-", "-", "icon", "icon bold", "icon bold"}));
  }

  void statusListFiltersColoursAndDeletes() {
    TFakeConsoleClient fake;
    for (const auto& [level, text] : std::vector<std::pair<EStatusLevels, std::string>>{{ESL_Debug, "m-debug"},
                                                                                        {ESL_Info, "m-info"},
                                                                                        {ESL_Warning, "m-warning"},
                                                                                        {ESL_Error, "m-error"},
                                                                                        {ESL_Critical, "m-critical"}}) {
      // An empty return text means that the entry was added.
      QCOMPARE(fake.AddStatus(level, text), std::string());
    }
    TBoxAnswers boxes;
    {
      // First opening: the amount starts empty and loads as 1 day of warnings and worse.
      TfStatus window(nullptr, &fake);
      // Showing the window loads the list; the rows are checked below without a refresh having
      // been triggered.
      window.show();
      QCOMPARE(window.eTimeOffset->text(), QString("1"));
      QCOMPARE(window.cbTimeOffsetType->currentText(), QString("Days"));
      QCOMPARE(window.cbMinLevel->currentText(), QString("Warning"));
      QCOMPARE(window.cbMaxLevel->currentText(), QString("Critical"));
      const QMap<QString, bool> rows = ColouredByMessage(window);
      QVERIFY(rows.contains("m-warning") && rows.contains("m-critical"));
      QVERIFY(!rows.contains("m-info") && !rows.contains("m-debug"));
      QVERIFY(window.aDeleteOlder->isEnabled());

      // Debug to Critical over 5 minutes: every message, warnings and worse coloured.
      window.eTimeOffset->setText("5");
      // The unit and level boxes list their entries in the order of the enums, so an enum value
      // serves as the index.
      window.cbTimeOffsetType->setCurrentIndex(ETL_Minutes);
      // Deleting is disabled as soon as the filter is changed, before any refresh.
      QVERIFY(!window.aDeleteOlder->isEnabled());
      window.cbMinLevel->setCurrentIndex(ESL_Debug);
      window.aRefresh->trigger();
      const QMap<QString, bool> all = ColouredByMessage(window);
      // The fallback true makes a missing row fail here. For the coloured rows below the usual
      // fallback of false does the same.
      QCOMPARE(all.value("m-debug", true), false);
      QCOMPARE(all.value("m-info", true), false);
      QCOMPARE(all.value("m-warning"), true);
      QCOMPARE(all.value("m-error"), true);
      QCOMPARE(all.value("m-critical"), true);
      const int level = window.Model()->ColumnOf("StatusLevel");
      QCOMPARE(window.Model()->headerData(level, Qt::Horizontal).toString(), QString("Level"));
      SaveRendering(window, "status");

      // Minimum above maximum: nothing, told on a refresh.
      window.cbMinLevel->setCurrentIndex(ESL_Error);
      window.cbMaxLevel->setCurrentIndex(ESL_Info);
      window.aRefresh->trigger();
      QCOMPARE(window.RowCount(), 0);
      QCOMPARE(boxes.Texts, QStringList{"No data was returned"});
      QVERIFY(!window.aDeleteOlder->isEnabled());
      QVERIFY(!window.aExport->isEnabled());

      window.cbMinLevel->setCurrentIndex(ESL_Debug);
      window.cbMaxLevel->setCurrentIndex(ESL_Critical);
      window.eTimeOffset->setText("7");
      window.cbTimeOffsetType->setCurrentIndex(ETL_Days);
      window.aRefresh->trigger();
      QCOMPARE(window.DeleteOlderQuestion(),
               QString("Are you sure you want to delete all the status records older than 7 Days ?"));

      // Deleting entries older than 0 seconds removes ours.
      window.eTimeOffset->setText("0");
      window.cbTimeOffsetType->setCurrentIndex(ETL_Seconds);
      window.aRefresh->trigger();  // 0 seconds lists nothing but keeps the amount
      // Amount 0 is entered again right before deleting, so that the question and the deletion use
      // it.
      window.eTimeOffset->setText("0");
      // Drops the texts of earlier refreshes, so that entry 0 is the question asked by
      // DeleteOlder.
      boxes.Texts.clear();
      // The reply has to be in place before the call, because DeleteOlder asks its question while
      // it runs.
      boxes.Answers = {QMessageBox::Yes};
      window.DeleteOlder();
      // value(0) gives an empty text if no box appeared, so the comparison fails instead of
      // reading past the end of the list.
      QCOMPARE(boxes.Texts.value(0),
               QString("Are you sure you want to delete all the status records older than 0 Seconds ?"));
      // Back to five minutes, which listed m-error before. Its absence now is due to the deletion
      // and not to the filter, since 0 seconds lists nothing anyway.
      window.eTimeOffset->setText("5");
      window.cbTimeOffsetType->setCurrentIndex(ETL_Minutes);
      window.aRefresh->trigger();
      QVERIFY(!ColouredByMessage(window).contains("m-error"));
      window.accept();
    }
    {
      // The filters are kept for the next opening.
      TfStatus window(nullptr, &fake);
      window.show();
      // 5 minutes from Debug upwards are the last filters used above and differ from the defaults
      // of 1 day and Warning, so they must have been stored.
      QCOMPARE(window.eTimeOffset->text(), QString("5"));
      QCOMPARE(window.cbTimeOffsetType->currentIndex(), int(ETL_Minutes));
      QCOMPARE(window.cbMinLevel->currentIndex(), int(ESL_Debug));
      window.reject();
    }
  }

  void sessionsMarkTheConsolesOwnRow() {
    TFakeConsoleClient fake;
    // The console's own session as the service lists it (in other letter case) and
    // another console's.
    fake.Sessions = {{"FAKE-SESSION", "admin", "127.0.0.1", "admin"}, {"other-session", "admin", "127.0.0.1", "admin"}};
    TBoxAnswers boxes;
    TfSession window(nullptr, &fake);
    window.show();
    // The delete action stays hidden in this window.
    QVERIFY(!window.aDelete->isVisible());
    QCOMPARE(window.SessionID(), QString::fromStdString(fake.SessionID));
    TSessionGridModel& model = *window.Model();
    QCOMPARE(model.rowCount(), 2);
    int own = 0;
    for (int r = 0; r < model.rowCount(); ++r) {
      const bool green = model.data(model.index(r, 0), Qt::BackgroundRole).value<QColor>() == kOwnSessionRowColor;
      // Ignores letter case, because the service lists the session in capitals; an exact
      // comparison would find no own row.
      const bool mine = QString::fromStdString(model.Record(r).SessionID)
                            .compare(QString::fromStdString(fake.SessionID), Qt::CaseInsensitive) == 0;
      QCOMPARE(green, mine);
      own += mine ? 1 : 0;
    }
    // The loop alone would also pass if no row were coloured and none matched, so exactly one own
    // row is required.
    QCOMPARE(own, 1);
    QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QString("IP Address"));
    SaveRendering(window, "sessions");
    // Loading the sessions must not have opened a message box.
    QCOMPARE(boxes.Texts, QStringList());
    window.accept();
  }
};

QTEST_MAIN(StatusWindowsTest)
#include "status_windows_test.moc"
