// The service configuration window on the in-process fake service (checks, saving,
// closing, restarting, abandoned calls, a user who is not an administrator), one round
// trip against the real service that proves saved values read back from its settings
// file, and the local service settings window on a settings file of its own.
#include "console/client/console_settings.h"
#include "console/windows/service_config.h"
#include "console/app/window_openers.h"
#include "fake_console_client.h"
#include "model/service_settings.h"
#include "service_window_support.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QtTest>

#include <fstream>
#include <sstream>

using namespace vlm;
using namespace vlm::test;

namespace {

// Exercises the form that edits the service's settings: its checks of the time periods, what it
// saves, and how it closes, restarts and takes failed calls. ConfigService makes a fake whose
// saved and running settings start equal; Open loads them into the form, then a test edits
// widgets, presses a button and looks at the fake's records and calls. TBoxAnswers collects
// message texts and supplies answers, so it must exist before a press can open a box. One test
// uses a real service instead, and the last one edits an INI file named by an environment
// variable.
constexpr int kHour = 3600;

void WriteFile(const QString& aPath, const QByteArray& aText) {
  QFile file(aPath);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(aText);
}

// A service's settings with every window time off, saved and in force.
TFakeConsoleClient ConfigService(int aP1 = -1, int aP2 = -1, int aB1 = -1, int aB2 = -1) {
  TFakeConsoleClient fake;
  ConfigStructRecord& config = fake.SavedConfig;
  config.MaxThreads = 10;
  config.MaxSessions = 50;
  config.Port = 8100;
  config.DeleteOlderThanDays = 30;
  config.DeleteStartTimeSecs = aP1;
  config.DeleteEndTimeSecs = aP2;
  config.BackupStartTimeSecs = aB1;
  config.BackupEndTimeSecs = aB2;
  // Copied after the fields are set, so saved and running values start equal; a test that wants
  // them to differ changes one side later.
  fake.RuntimeConfig = config;
  return fake;
}

// Takes seconds after midnight and leaves the Off boxes alone, so the window must be loaded with
// its times on; 0 is midnight here, not off.
void SetTimes(TfServiceConfig& aWindow, int aP1, int aP2, int aB1, int aB2) {
  aWindow.ePruneStart->setTime(TimeOfSeconds(aP1));
  aWindow.ePruneEnd->setTime(TimeOfSeconds(aP2));
  aWindow.eDBBackupStart->setTime(TimeOfSeconds(aB1));
  aWindow.eDBBackupEnd->setTime(TimeOfSeconds(aB2));
}

}  // namespace

class ServiceConfigTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
    // No test creates the machine's own data folder.
    TServiceSettings::SetDefaultDataFolder(FDir.filePath("default-data").toStdString());
  }

  // Each row becomes one run of windowChecks, which fetches the columns by name. Times are seconds
  // after midnight; an empty message means the settings pass.
  void windowChecks_data() {
    QTest::addColumn<int>("p1");
    QTest::addColumn<int>("p2");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<int>("b1");
    QTest::addColumn<int>("b2");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("message");
    const QString overlap = "DB Backup and Pruning time periods cannot overlap!";
    // Pruning ends at 7200 and the backup starts at 7200: touching ends are no overlap.
    QTest::newRow("windows meet") << 1 * kHour << 2 * kHour << true << 2 * kHour << 3 * kHour << 30 << "";
    // The backup runs from 01:30 to 02:30 and pruning until 02:00, so they share half an hour.
    QTest::newRow("overlap") << 1 * kHour << 2 * kHour << true << 5400 << 9000 << 30 << overlap;
    QTest::newRow("backup inside pruning") << 1 * kHour << 4 * kHour << true << 2 * kHour << 3 * kHour << 1 << overlap;
    // The same times as in the overlap row, but 0 days turns pruning off, so there is nothing to
    // collide with.
    QTest::newRow("overlap, pruning off") << 1 * kHour << 2 * kHour << true << 5400 << 9000 << 0 << "";
    QTest::newRow("overlap, backup off") << 1 * kHour << 2 * kHour << false << 5400 << 9000 << 30 << "";
    // Both jobs are off here, yet the reversed times are still refused: their order is checked
    // whether or not the job runs.
    QTest::newRow("pruning reversed") << 2 * kHour << 1 * kHour << false << 0 << 0 << 0
                                      << "DB Pruning start time cannot be after end time!";
    // Pruning from 0 to 0 passes, as equal start and end are allowed, so the check gets as far as
    // the backup times.
    QTest::newRow("backup reversed") << 0 << 0 << false << 3 * kHour << 2 * kHour << 0
                                     << "DB Backup start time cannot be after end time!";
  }
  void windowChecks() {
    QFETCH(int, p1);
    QFETCH(int, p2);
    QFETCH(bool, backup);
    QFETCH(int, b1);
    QFETCH(int, b2);
    QFETCH(int, days);
    QFETCH(QString, message);
    ConfigStructRecord config;
    config.DeleteStartTimeSecs = p1;
    config.DeleteEndTimeSecs = p2;
    config.DoDBBackup = backup;
    config.BackupStartTimeSecs = b1;
    config.BackupEndTimeSecs = b2;
    config.DeleteOlderThanDays = days;
    QCOMPARE(CheckConfigWindows(config), message);
  }

  // Seconds are cut off, not rounded: 3659 is 01:00:59 and gives 01:00, 86399 is 23:59:59 and
  // gives 86340. A negative time means off; it shows as midnight in a time field but stays -1 as a
  // value.
  void timesOfDayAreWholeMinutes() {
    QCOMPARE(SecondsOfDay(TimeOfSeconds(5400)), 5400);
    QCOMPARE(SecondsOfDay(QTime(1, 0, 59)), 3600);  // no hidden seconds
    QCOMPARE(TimeOfSeconds(3659), QTime(1, 0));
    QCOMPARE(TimeOfSeconds(-1), QTime(0, 0));
    QCOMPARE(ShownWindowTime(-1), -1);
    QCOMPARE(ShownWindowTime(-20), -1);
    QCOMPARE(ShownWindowTime(86399), 86340);
    QCOMPARE(ShownWindowTime(3659), 3600);
  }

  // The second window goes through four presses of OK, each continuing from the state the last one
  // left: overlapping periods, an empty number, a refusal by the service, and success.
  void saveChecksAndClosing() {
    TFakeConsoleClient fake = ConfigService(3600, 7200, 0, 0);
    TBoxAnswers boxes;
    {
      // OK without changes closes without saving.
      TfServiceConfig window(nullptr, fake);
      window.Open();
      QCOMPARE(window.windowTitle(), QString("Service Configuration - Server version is V2.0.0.1"));
      window.show();
      QVERIFY(!window.Changed());
      window.bOK->click();
      QCOMPARE(window.result(), int(QDialog::Accepted));
      QVERIFY(!window.isVisible());
    }
    QVERIFY(!fake.Calls.contains("SetConfig"));
    QCOMPARE(boxes.Texts, QStringList());

    TfServiceConfig window(nullptr, fake);
    window.Open();
    window.show();
    SaveRendering(window, "service_config");
    // Overlapping windows with pruning on: the check's box, then the save's, and the
    // window stays open.
    SetTimes(window, 1 * kHour, 2 * kHour, 5400, 9000);
    window.cbDoDBBackup->setChecked(true);
    window.ePruneAgeDays->setText("30");
    QVERIFY(window.Changed());
    window.bOK->click();
    QCOMPARE(boxes.Texts,
             (QStringList{"DB Backup and Pruning time periods cannot overlap!", "The settings could not be saved."}));
    QVERIFY(window.isVisible());

    boxes.Texts.clear();
    window.ePruneAgeDays->setText("");
    window.bOK->click();
    // The times still overlap, but the one message is about the number, so the number is read
    // before the periods are compared.
    QCOMPARE(boxes.Texts, QStringList{"The settings could not be saved: '' is not a valid integer value"});
    QVERIFY(window.isVisible());

    // The service's refusal is told after "could not be saved".
    boxes.Texts.clear();
    // Turns pruning off, so the times, which overlap to the end, no longer stop the save.
    window.ePruneAgeDays->setText("0");
    window.eMaxSessions->setText("25");
    // Fails a single call, so the next press of OK, with the same values, succeeds.
    fake.FailNext("SetConfig", "Call failed: Server exception: disk full");
    window.bOK->click();
    QCOMPARE(boxes.Texts, QStringList{"The settings could not be saved: Call failed: Server exception: disk full"});
    QVERIFY(window.isVisible());

    boxes.Texts.clear();
    window.bOK->click();
    QCOMPARE(boxes.Texts, QStringList());
    QVERIFY(!window.isVisible());
    QCOMPARE(window.result(), int(QDialog::Accepted));
    const ConfigStructRecord& saved = fake.SavedConfig;
    QCOMPARE(saved.MaxSessions, 25);
    QCOMPARE(saved.DeleteOlderThanDays, 0);
    QCOMPARE(saved.BackupStartTimeSecs, 5400);
    QCOMPARE(saved.BackupEndTimeSecs, 9000);
    QVERIFY(saved.DoDBBackup);
    QCOMPARE(fake.RuntimeConfig.MaxSessions, 50);  // in force until the next start
  }

  void timesThatAreOffShowOffAndAnUntouchedFormClosesQuietly() {
    TFakeConsoleClient fake = ConfigService();
    TBoxAnswers boxes;
    {
      TfServiceConfig window(nullptr, fake);
      window.Open();
      window.show();
      for (QCheckBox* off :
           {window.cbPruneStartOff, window.cbPruneEndOff, window.cbDBBackupStartOff, window.cbDBBackupEndOff}) {
        QVERIFY(off->isChecked());
      }
      QVERIFY(!window.ePruneStart->isEnabled());
      QVERIFY(!window.Changed());
      window.bCancel->click();
      QVERIFY(!window.isVisible());
      QCOMPARE(boxes.Texts, QStringList());
    }
    QVERIFY(!fake.Calls.contains("SetConfig"));

    // Times set from off are saved in whole minutes; the others stay off (-1).
    TfServiceConfig window(nullptr, fake);
    window.Open();
    window.show();
    window.cbPruneStartOff->setChecked(false);
    QVERIFY(window.ePruneStart->isEnabled());
    // The 59 seconds are dropped when saving: 01:00:59 becomes 3600, and 02:30 below becomes 9000.
    window.ePruneStart->setTime(QTime(1, 0, 59));
    window.cbPruneEndOff->setChecked(false);
    window.ePruneEnd->setTime(QTime(2, 30));
    QVERIFY(window.Changed());
    // Any change asks before it is dropped.
    boxes.Answers = {QMessageBox::Cancel};
    // Cancel answers the question, not the form: the window stays with the edits, which OK then
    // saves.
    window.bCancel->click();
    QVERIFY(window.isVisible());
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to Cancel and lose the changes?"});
    window.bOK->click();
    QVERIFY(!window.isVisible());
    QCOMPARE(fake.SavedConfig.DeleteStartTimeSecs, 3600);
    QCOMPARE(fake.SavedConfig.DeleteEndTimeSecs, 9000);
    QCOMPARE(fake.SavedConfig.BackupStartTimeSecs, -1);
    QCOMPARE(fake.SavedConfig.BackupEndTimeSecs, -1);
  }

  // The round trip: "GetConfig" with Runtime false reads what "SetConfig" saved in the
  // service's settings file, and Runtime true what is in force.
  void savedValuesShowAtOnceAndThoseInForceAreMarked() {
    // These values are in force for the whole test, as the service is not restarted; they are what
    // the labels show later as 0 and off.
    TLoggedIn login({{{"DeleteOlderThan", "0"}, {"DoDBBackup", "0"}}});
    // A service without window times keeps them as -1 (off).
    const ConfigStructRecord config = login.Client->GetConfig(false);
    QCOMPARE(config.DeleteStartTimeSecs, -1);
    QCOMPARE(config.BackupEndTimeSecs, -1);
    TBoxAnswers boxes;
    {
      TfServiceConfig window(nullptr, *login.Client);
      window.Open();
      window.show();
      QVERIFY(window.windowTitle().startsWith("Service Configuration - Server version is V"));
      QVERIFY(window.lNextStart->text().contains("next"));
      QVERIFY(!window.findChild<QLabel*>("lInForceDeleteOlderThanDays")->isVisibleTo(&window));
      window.ePruneAgeDays->setText("30");
      window.cbDoDBBackup->setChecked(true);
      window.cbPruneStartOff->setChecked(false);
      window.ePruneStart->setTime(QTime(1, 0, 59));
      window.cbPruneEndOff->setChecked(false);
      window.ePruneEnd->setTime(QTime(2, 30));
      window.bOK->click();
      QVERIFY(!window.isVisible());
    }
    // Read from the service's settings as text: 01:00:59 was cut to 3600, 02:30 is 9000, and the
    // untouched backup end is kept as -1.
    QCOMPARE(login.Service.SettingsValue("DeleteStartTime"), std::string("3600"));
    QCOMPARE(login.Service.SettingsValue("DeleteEndTime"), std::string("9000"));
    QCOMPARE(login.Service.SettingsValue("DBBackupEndTime"), std::string("-1"));
    // Reopened: the saved values, each marked with the value in force until the
    // next start; OK without a change leaves them as they are.
    TfServiceConfig window(nullptr, *login.Client);
    window.Open();
    window.show();
    QCOMPARE(window.ePruneAgeDays->text(), QString("30"));
    QVERIFY(window.cbDoDBBackup->isChecked());
    auto* days = window.findChild<QLabel*>("lInForceDeleteOlderThanDays");
    QVERIFY(days->isVisibleTo(&window));
    QCOMPARE(days->text(), QString("(in force: 0)"));
    QCOMPARE(window.findChild<QLabel*>("lInForceDoDBBackup")->text(), QString("(in force: off)"));
    QVERIFY(!window.findChild<QLabel*>("lInForcePort")->isVisibleTo(&window));
    // If the form wrote back the values in force, this would undo the earlier save; 30 and 1 below
    // show that it does not.
    window.bOK->click();
    QVERIFY(!window.isVisible());
    QCOMPARE(login.Service.SettingsValue("DeleteOlderThan"), std::string("30"));
    QCOMPARE(login.Service.SettingsValue("DoDBBackup"), std::string("1"));
    QCOMPARE(boxes.Texts, QStringList());
  }

  // Changes the saved side alone: the field shows 8200, the label the running 8100, and the equal
  // thread counts get no visible label.
  void savedValuesThatDifferFromThoseInForceAreMarked() {
    TFakeConsoleClient fake = ConfigService();
    fake.SavedConfig.Port = 8200;
    TfServiceConfig window(nullptr, fake);
    window.Open();
    window.show();
    QCOMPARE(window.ePort->text(), QString("8200"));
    QCOMPARE(window.findChild<QLabel*>("lInForcePort")->text(), QString("(in force: 8100)"));
    QVERIFY(window.findChild<QLabel*>("lInForcePort")->isVisibleTo(&window));
    QVERIFY(!window.findChild<QLabel*>("lInForceMaxThreads")->isVisibleTo(&window));
  }

  // OpenConsoleWindow returns after the window has closed, so the test acts from the Dialogs
  // callback: it types 8 threads and presses the restart button. The restart puts the saved
  // settings in force, hence 8 in RuntimeConfig.
  void restartClosesTheWindowAndLogsOut() {
    TFakeConsoleClient fake = ConfigService();
    TBoxAnswers boxes;
    bool applied = false;
    boxes.Dialogs = [&applied](QWidget* aWindow) {
      auto* config = qobject_cast<TfServiceConfig*>(aWindow);
      // Returns false for windows it does not handle; applied keeps it from editing and pressing
      // twice.
      if (!config || applied) return false;
      applied = true;
      config->eMaxThreads->setText("8");
      // The click is posted and runs after this callback has returned, since the press opens a
      // question box and would otherwise block inside the callback.
      QTimer::singleShot(0, config->bApplyRestart, &QPushButton::click);
      return true;
    };
    boxes.Answers = {QMessageBox::Yes};
    const TOpenWindowResult result = OpenConsoleWindow(TConsoleWindow::ServiceConfig, nullptr, &fake);
    QVERIFY(result.Opened);
    QVERIFY(result.ServiceRestarted);
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to restart the service? All users will be disconnected."});
    QCOMPARE(fake.Restarts, 1);
    QCOMPARE(fake.RuntimeConfig.MaxThreads, 8);
  }

  // A call cancelled from its wait, or lost with the connection (told once by the main
  // window), shows no further box; the window stays with its values for another try.
  void abandonedCallsShowNoBox() {
    TFakeConsoleClient fake = ConfigService();
    TBoxAnswers boxes;
    TfServiceConfig window(nullptr, fake);
    window.Open();
    window.show();
    window.eMaxThreads->setText("12");
    // Makes the next call of that name end as abandoned; the form stays open and keeps 12 in its
    // field.
    fake.AbandonNext("SetConfig");
    window.bOK->click();
    QVERIFY(window.isVisible());
    QCOMPARE(window.eMaxThreads->text(), QString("12"));

    fake.AbandonNext("SetConfig");
    // Restarting saves first. When that save is abandoned, neither the question nor the restart
    // follows.
    window.bApplyRestart->click();
    QVERIFY(window.isVisible());
    QCOMPARE(fake.Restarts, 0);

    // Saved, then the restart's call is abandoned.
    boxes.Answers = {QMessageBox::Yes};
    fake.AbandonNext("RestartService");
    window.bApplyRestart->click();
    // Texts has not been cleared so far, so this one entry also shows that the two abandoned saves
    // opened no box.
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to restart the service? All users will be disconnected."});
    QCOMPARE(fake.SavedConfig.MaxThreads, 12);
    QVERIFY(window.isVisible());
    QVERIFY(!window.Reconnect());

    // Any other failure of the restart is told.
    boxes.Texts.clear();
    boxes.Answers = {QMessageBox::Yes};
    // A failure with a message differs from an abandoned call: its text is shown after the
    // question.
    fake.FailNext("RestartService", "Call failed: Request aborted");
    window.bApplyRestart->click();
    QCOMPARE(boxes.Texts, (QStringList{"Are you sure you want to restart the service? All users will be disconnected.",
                                       "Call failed: Request aborted"}));
    window.bOK->click();
    QVERIFY(!window.isVisible());
  }

  // The values can be read but not changed. A line edit can be read-only, a check box has no such
  // state and is disabled instead, and OK closes without a save.
  void userWhoIsNotAnAdministratorOnlyReads() {
    TFakeConsoleClient fake = ConfigService();
    fake.Admin = false;
    TBoxAnswers boxes;
    TfServiceConfig window(nullptr, fake);
    window.Open();
    window.show();
    QCOMPARE(window.eMaxThreads->text(), QString("10"));
    QVERIFY(window.eMaxThreads->isReadOnly());
    QVERIFY(!window.cbDoDBBackup->isEnabled());
    QVERIFY(!window.cbPruneStartOff->isEnabled());
    QVERIFY(!window.bApplyRestart->isEnabled());
    QVERIFY(!window.bApplyRestart->toolTip().isEmpty());
    window.bOK->click();
    QVERIFY(!window.isVisible());
    QVERIFY(!fake.Calls.contains("SetConfig"));
    QCOMPARE(boxes.Texts, QStringList());
  }

  void localServiceSettings() {
    const QString file = FDir.filePath("local.ini");
    const QString data = FDir.filePath("localdata/");
    WriteFile(
        file,
        QStringLiteral("[VLMServiceV2]\nPort=8123\nSettingsPath=%1\nStartupMsg=started fine\n").arg(data).toUtf8());
    // Picks the settings file, so it must be set before the window is constructed.
    qputenv("VLM_SERVICE_SETTINGS", file.toUtf8());
    TBoxAnswers boxes;
    {
      TfServiceSettings window(nullptr);
      window.show();
      QCOMPARE(window.lePath->text(), data);
      // The test never makes this folder, so it has to appear when the window opens.
      QVERIFY(QDir(data).exists());
      QCOMPARE(window.leStartMsg->text(), QString("started fine"));
      QCOMPARE(window.ePort->text(), QString("8123"));
      SaveRendering(window, "local_service_settings");
      window.ePort->setText("9001");
      window.bApply->click();
      QVERIFY(window.isVisible());
      QCOMPARE(window.ePort->text(), QString("9001"));
      // A port that is not a number keeps the stored one.
      window.ePort->setText("");
      // Apply with an empty port puts 9001 back in the field and shows no box.
      window.bApply->click();
      QCOMPARE(window.ePort->text(), QString("9001"));
      QCOMPARE(boxes.Texts, QStringList());
    }
    // Opened after the window is gone, so the values come from what was written to the file.
    // StartupMsg must survive a change of the port.
    QSettings ini(file, QSettings::IniFormat);
    QCOMPARE(ini.value("VLMServiceV2/Port").toString(), QString("9001"));
    QCOMPARE(ini.value("VLMServiceV2/StartupMsg").toString(), QString("started fine"));

    // A file that cannot be written: the system's message and the elevation note.
    WriteFile(FDir.filePath("plainfile"), "x");
    // The path treats a plain file as a folder, so writing fails whatever rights the test runs
    // with.
    qputenv("VLM_SERVICE_SETTINGS", FDir.filePath("plainfile/settings.ini").toUtf8());
    {
      TfServiceSettings window(nullptr);
      boxes.Texts.clear();
      window.ePort->setText("8200");
      window.bApply->click();
      QCOMPARE(boxes.Texts.size(), 1);
      QVERIFY(boxes.Texts[0].startsWith("The settings could not be saved: "));
      QVERIFY(boxes.Texts[0].endsWith(
          "\r\n\r\nNote that you must run this console process elevated with administrator privileges."));
    }
    // A stored port that is not a number is told when the window opens.
    WriteFile(file, QStringLiteral("[VLMServiceV2]\nPort=abc\nSettingsPath=%1\n").arg(data).toUtf8());
    qputenv("VLM_SERVICE_SETTINGS", file.toUtf8());
    {
      // Has to be cleared first, as the box already appears while the window is being constructed.
      boxes.Texts.clear();
      TfServiceSettings window(nullptr);
      QCOMPARE(boxes.Texts.size(), 1);
      QVERIFY2(boxes.Texts[0].contains("Port"), qPrintable(boxes.Texts[0]));
      QCOMPARE(window.ePort->text(), QString());
    }
    qunsetenv("VLM_SERVICE_SETTINGS");
  }
};

QTEST_MAIN(ServiceConfigTest)
#include "service_config_test.moc"
