// The service configuration window against the real service, and the local service
// settings window on a settings file of its own.
#include "console/client/console_settings.h"
#include "console/windows/service_config.h"
#include "console/app/window_openers.h"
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

constexpr int kHour = 3600;

std::string FileText(const std::filesystem::path& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const QString& aPath, const QByteArray& aText) {
  QFile file(aPath);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(aText);
}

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

  void windowChecks_data() {
    QTest::addColumn<int>("p1");
    QTest::addColumn<int>("p2");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<int>("b1");
    QTest::addColumn<int>("b2");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("message");
    const QString overlap = "DB Backup and Pruning time periods cannot overlap!";
    QTest::newRow("windows meet") << 1 * kHour << 2 * kHour << true << 2 * kHour << 3 * kHour << 30 << "";
    QTest::newRow("overlap") << 1 * kHour << 2 * kHour << true << 5400 << 9000 << 30 << overlap;
    QTest::newRow("backup inside pruning") << 1 * kHour << 4 * kHour << true << 2 * kHour << 3 * kHour << 1 << overlap;
    QTest::newRow("overlap, pruning off") << 1 * kHour << 2 * kHour << true << 5400 << 9000 << 0 << "";
    QTest::newRow("overlap, backup off") << 1 * kHour << 2 * kHour << false << 5400 << 9000 << 30 << "";
    QTest::newRow("pruning reversed") << 2 * kHour << 1 * kHour << false << 0 << 0 << 0
                                      << "DB Pruning start time cannot be after end time!";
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

  void saveChecksAndClosing() {
    TLoggedIn login({{{"DeleteStartTime", "3600"},
                      {"DeleteEndTime", "7200"},
                      {"DBBackupStartTime", "0"},
                      {"DBBackupEndTime", "0"}}});
    const std::string before = FileText(login.Service.SettingsFile());
    TBoxAnswers boxes;
    {
      // OK without changes closes without saving.
      TfServiceConfig window(nullptr, *login.Client);
      window.Open();
      QVERIFY(window.windowTitle().startsWith("Service Configuration - Server version is V"));
      window.show();
      QVERIFY(!window.Changed());
      window.bOK->click();
      QCOMPARE(window.result(), int(QDialog::Accepted));
      QVERIFY(!window.isVisible());
    }
    QCOMPARE(FileText(login.Service.SettingsFile()), before);
    QCOMPARE(boxes.Texts, QStringList());

    TfServiceConfig window(nullptr, *login.Client);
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
    QCOMPARE(boxes.Texts, QStringList{"The settings could not be saved: '' is not a valid integer value"});
    QVERIFY(window.isVisible());

    boxes.Texts.clear();
    window.ePruneAgeDays->setText("0");
    window.eMaxSessions->setText("25");
    window.bOK->click();
    QCOMPARE(boxes.Texts, QStringList());
    QVERIFY(!window.isVisible());
    QCOMPARE(window.result(), int(QDialog::Accepted));
    // Stored for the service's next start.
    QCOMPARE(login.Service.SettingsValue("MaxSessions"), std::string("25"));
    QCOMPARE(login.Service.SettingsValue("DeleteOlderThan"), std::string("0"));
    QCOMPARE(login.Service.SettingsValue("DBBackupStartTime"), std::string("5400"));
    QCOMPARE(login.Service.SettingsValue("DBBackupEndTime"), std::string("9000"));
    QCOMPARE(login.Service.SettingsValue("DoDBBackup"), std::string("1"));
  }

  void timesThatAreOffShowOffAndAnUntouchedFormClosesQuietly() {
    TLoggedIn login;
    // A service without window times keeps them as -1 (off).
    const ConfigStructRecord config = login.Client->GetConfig(false);
    QCOMPARE(config.DeleteStartTimeSecs, -1);
    QCOMPARE(config.BackupEndTimeSecs, -1);
    const std::string before = FileText(login.Service.SettingsFile());

    TBoxAnswers boxes;
    {
      TfServiceConfig window(nullptr, *login.Client);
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
    QCOMPARE(FileText(login.Service.SettingsFile()), before);

    // Times set from off are saved in whole minutes; the others stay off (-1).
    TfServiceConfig window(nullptr, *login.Client);
    window.Open();
    window.show();
    window.cbPruneStartOff->setChecked(false);
    QVERIFY(window.ePruneStart->isEnabled());
    window.ePruneStart->setTime(QTime(1, 0, 59));
    window.cbPruneEndOff->setChecked(false);
    window.ePruneEnd->setTime(QTime(2, 30));
    QVERIFY(window.Changed());
    // Any change asks before it is dropped.
    boxes.Answers = {QMessageBox::Cancel};
    window.bCancel->click();
    QVERIFY(window.isVisible());
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to Cancel and lose the changes?"});
    window.bOK->click();
    QVERIFY(!window.isVisible());
    QCOMPARE(login.Service.SettingsValue("DeleteStartTime"), std::string("3600"));
    QCOMPARE(login.Service.SettingsValue("DeleteEndTime"), std::string("9000"));
    for (const char* name : {"DBBackupStartTime", "DBBackupEndTime"}) {
      QCOMPARE(login.Service.SettingsValue(name), std::string("-1"));
    }
  }

  void savedValuesShowAtOnceAndThoseInForceAreMarked() {
    TLoggedIn login({{{"DeleteOlderThan", "0"}, {"DoDBBackup", "0"}}});
    TBoxAnswers boxes;
    {
      TfServiceConfig window(nullptr, *login.Client);
      window.Open();
      window.show();
      QVERIFY(window.lNextStart->text().contains("next"));
      QVERIFY(!window.findChild<QLabel*>("lInForceDeleteOlderThanDays")->isVisibleTo(&window));
      window.ePruneAgeDays->setText("30");
      window.cbDoDBBackup->setChecked(true);
      window.bOK->click();
      QVERIFY(!window.isVisible());
    }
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
    window.bOK->click();
    QVERIFY(!window.isVisible());
    QCOMPARE(login.Service.SettingsValue("DeleteOlderThan"), std::string("30"));
    QCOMPARE(login.Service.SettingsValue("DoDBBackup"), std::string("1"));
    QCOMPARE(boxes.Texts, QStringList());
  }

  void restartClosesTheWindowAndLogsOut() {
    TLoggedIn login;
    TBoxAnswers boxes;
    bool applied = false;
    boxes.Dialogs = [&applied](QWidget* aWindow) {
      auto* config = qobject_cast<TfServiceConfig*>(aWindow);
      if (!config || applied) return false;
      applied = true;
      config->eMaxThreads->setText("8");
      QTimer::singleShot(0, config->bApplyRestart, &QPushButton::click);
      return true;
    };
    boxes.Answers = {QMessageBox::Yes};
    TClientDataModule* service = login.Client.get();
    const TOpenWindowResult result = OpenConsoleWindow(TConsoleWindow::ServiceConfig, nullptr, service);
    QVERIFY(result.Opened);
    QVERIFY(result.ServiceRestarted);
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to restart the service? All users will be disconnected."});
    QCOMPARE(login.Service.SettingsValue("MaxThreads"), std::string("8"));
  }

  void localServiceSettings() {
    const QString file = FDir.filePath("local.ini");
    const QString data = FDir.filePath("localdata/");
    WriteFile(
        file,
        QStringLiteral("[VLMServiceV2]\nPort=8123\nSettingsPath=%1\nStartupMsg=started fine\n").arg(data).toUtf8());
    qputenv("VLM_SERVICE_SETTINGS", file.toUtf8());
    TBoxAnswers boxes;
    {
      TfServiceSettings window(nullptr);
      window.show();
      QCOMPARE(window.lePath->text(), data);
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
      window.bApply->click();
      QCOMPARE(window.ePort->text(), QString("9001"));
      QCOMPARE(boxes.Texts, QStringList());
    }
    QSettings ini(file, QSettings::IniFormat);
    QCOMPARE(ini.value("VLMServiceV2/Port").toString(), QString("9001"));
    QCOMPARE(ini.value("VLMServiceV2/StartupMsg").toString(), QString("started fine"));

    // A file that cannot be written: the system's message and the elevation note.
    WriteFile(FDir.filePath("plainfile"), "x");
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
