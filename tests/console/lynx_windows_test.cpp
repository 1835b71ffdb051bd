// The remote agent windows: the instances list with delete and description edit on the
// in-process fake service, and the installer update window against the real service
// with a local update server.
#include "tests/support/https_test_server.h"

#include "common/datetime.h"
#include "console/client/console_settings.h"
#include "console/windows/lynx_windows.h"
#include "fake_console_client.h"
#include "service_window_support.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// An agent that has verified itself from 127.0.0.1 a moment ago.
void RegisterAgent(TFakeConsoleClient& aService, const std::string& aID, const std::string& aDescription) {
  // The address and the time given here are what instancesDeleteAndEdit finds in columns 5 and 4
  // of the first row.
  aService.Agents.push_back({aID, aDescription, "", "127.0.0.1", NowUTC()});
}

// Collects the keys in row order, so a comparison with the result checks the sorting as well as
// which rows exist.
QStringList IDs(TfUniqueLYNX& aWindow) {
  QStringList ids;
  for (int r = 0; r < aWindow.RowCount(); ++r) ids << aWindow.KeyAt(r);
  return ids;
}

}  // namespace

class LynxWindowsTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object and deletes its contents with it: the settings written by the
  // tests and the CA certificate of the update test.
  QTemporaryDir FDir;

 private slots:
  // Qt Test runs this once before the test functions, so the config directory is redirected before
  // a window reads its settings. If it fails, none of the tests run.
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // Runs before each test function, so no test starts with settings left by another. The result is
  // ignored because the file may not exist yet.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void instancesDeleteAndEdit() {
    TFakeConsoleClient fake;
    RegisterAgent(fake, "ID-A", "Office PC");
    RegisterAgent(fake, "ID-B", "Laptop");
    RegisterAgent(fake, "ID-C", "Server");

    TBoxAnswers boxes;
    TfUniqueLYNX window(nullptr, &fake);
    window.show();
    // Compared right after show(), without waiting: the list has to be filled by the time the
    // window is up.
    QCOMPARE(IDs(window), (QStringList{"ID-A", "ID-B", "ID-C"}));
    QVERIFY(!window.aAdd->isVisible());
    QVERIFY(!window.aDelete->isEnabled());
    const TUniqueLYNXGridModel& model = *window.Model();
    QCOMPARE(model.headerData(4, Qt::Horizontal).toString(), QString("Last Access"));
    QCOMPARE(model.Cell(0, 5).Text, QString("127.0.0.1"));
    QVERIFY(!model.Cell(0, 4).Text.isEmpty());

    // Editing the description reloads with the same instance selected.
    window.SelectKey("ID-B");
    QVERIFY(window.aModify->isEnabled());
    // Has to be set before the trigger, which returns only after the dialog has closed. Other
    // dialogs get false. The click on OK is posted rather than made here, so it reaches the dialog
    // from the event loop after this handler has returned.
    boxes.Dialogs = [](QWidget* aDialog) {
      auto* edit = qobject_cast<TfEditUniqueLYNX*>(aDialog);
      if (!edit) return false;
      edit->eUserDescription->setText("Marketing laptop");
      QTimer::singleShot(0, edit->bOK, &QPushButton::click);
      return true;
    };
    window.aModify->trigger();
    QCOMPARE(window.SelectedKey(), QString("ID-B"));
    const UniqueLYNXStructRecord* edited = model.Find("ID-B");
    QVERIFY(edited);
    QCOMPARE(edited->UserDescription, std::string("Marketing laptop"));
    SaveRendering(window, "lynx_instances");

    // One row: the question names it; two rows: the count.
    boxes.Answers = {QMessageBox::No};
    // The name in brackets is the agent's own description, "Laptop", although the user description
    // is "Marketing laptop" by now. The answer No has to leave all three rows.
    window.aDelete->trigger();
    QCOMPARE(boxes.Texts.value(0),
             QString("Are you sure you want to delete the Velmora Lynx instances ID-B (Laptop) ?"));
    QCOMPARE(IDs(window).size(), 3);
    window.SelectKeys({"ID-A", "ID-C"});
    // Without clearing, the first question would still be in the list and the comparison of the
    // whole list below would fail.
    boxes.Texts.clear();
    boxes.Answers = {QMessageBox::Yes};
    window.aDelete->trigger();
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to delete the 2 selected sessions?"});
    // Three rows less the two selected ones leave just ID-B, which also shows that the list was
    // reloaded after the delete.
    QCOMPARE(IDs(window), QStringList{"ID-B"});
    window.accept();
  }

  void editDialogSavesOrShowsTheFailure() {
    TFakeConsoleClient fake;
    RegisterAgent(fake, "ID-A", "Office PC");
    // Built by hand with "old text", which the fake's agent was never given, so the first check
    // shows that the dialog fills its field from the record passed in.
    UniqueLYNXStructRecord instance;
    instance.UniqueID = "ID-A";
    instance.Description = "Office PC";
    instance.UserDescription = "old text";
    TBoxAnswers boxes;
    {
      TfEditUniqueLYNX dialog(nullptr, instance, fake);
      dialog.show();
      QCOMPARE(dialog.eUserDescription->text(), QString("old text"));
      SaveRendering(dialog, "lynx_edit");
      dialog.eUserDescription->setText("new text");
      dialog.bOK->click();
      QVERIFY(!dialog.isVisible());
      // Changed() carries the ID of the saved instance, and stays empty as long as nothing was
      // saved, as the second dialog shows.
      QCOMPARE(dialog.Changed(), QString("ID-A"));
      QCOMPARE(dialog.eUserDescription->text(), QString());
    }
    QCOMPARE(fake.Agents[0].UserDescription, std::string("new text"));
    {
      // A failed call: its text in a box, and the dialog stays; an abandoned one (a
      // cancelled wait, a loss told already): no box.
      TfEditUniqueLYNX dialog(nullptr, instance, fake);
      dialog.show();
      // Arms the fake for the next EditUniqueLYNX call only, so each click on OK below meets its
      // own outcome: an error, an abandoned call, then a refusal.
      fake.FailNext("EditUniqueLYNX", "Call failed: Request aborted");
      dialog.bOK->click();
      QVERIFY(dialog.isVisible());
      QCOMPARE(boxes.Texts, QStringList{"Call failed: Request aborted"});
      fake.AbandonNext("EditUniqueLYNX");
      dialog.bOK->click();
      QVERIFY(dialog.isVisible());
      // Still the one box from the failure before; the abandoned call added none.
      QCOMPARE(boxes.Texts.size(), 1);
      // The service's refusal of an instance that is gone.
      fake.Agents.clear();
      dialog.bOK->click();
      // value(1) is the second box. It gives an empty string if there is none, so a missing box
      // fails the comparison instead of reading past the end of the list.
      QCOMPARE(boxes.Texts.value(1),
               QString("User description cannot be updated because UniqueID does not exist: ID-A"));
      QCOMPARE(dialog.Changed(), QString());
      dialog.bCancel->click();
      QVERIFY(!dialog.isVisible());
    }
  }

  void updateWindowOffersAndIgnoresANewerInstaller() {
    TTestCA ca;
    THttpsTestServer server(ca.Issue("DNS:localhost,IP:127.0.0.1"));
    const QString caFile = FDir.filePath("ca.pem");
    // The service gets this file through LYNXUpdateCAFile, so that it can verify the test server's
    // certificate. It must be written before the first check.
    ca.WriteCertificate(caFile.toStdString());
    server.Set("/lynx.txt", {200,
                             "Version=0.0.0.0\r\nURL=" + server.URL("127.0.0.1", "/setup.exe") +
                                 "\r\nMD5Hash=00000000000000000000000000000000\r\n",
                             {}});
    TLoggedIn login(
        {{{"LYNXUpdateURL", server.URL("127.0.0.1", "/lynx.txt")}, {"LYNXUpdateCAFile", caFile.toStdString()}}});
    TBoxAnswers boxes;
    {
      // No newer version: the service's message, nothing to download.
      TfLYNXUpdate window(nullptr, *login.Client);
      window.show();
      // The check runs while the event loop turns. Its message marks the end, and only then do the
      // states of the button and the check box mean anything.
      QTRY_VERIFY_WITH_TIMEOUT(!window.lblUpdMessage->text().isEmpty(), kTestPatienceMs);
      QVERIFY(window.lblUpdMessage->text().startsWith("No update available."));
      QVERIFY(!window.bOK->isEnabled());
      QVERIFY(!window.chkIgnoreUpdate->isEnabled());
      window.reject();
    }
    server.Set("/lynx.txt", {200,
                             "Version=3.1.0.0\r\nURL=" + server.URL("127.0.0.1", "/setup.exe") +
                                 "\r\nMD5Hash=00000000000000000000000000000000\r\n",
                             {}});
    {
      TfLYNXUpdate window(nullptr, *login.Client);
      window.show();
      QTRY_VERIFY_WITH_TIMEOUT(window.bOK->isEnabled(), kTestPatienceMs);
      QCOMPARE(window.NewVersion(), QString("3.1.0.0"));
      QVERIFY(window.lblUpdMessage->text().contains("[3.1.0.0]"));
      QVERIFY(window.chkIgnoreUpdate->isEnabled());
      QCOMPARE(window.bOK->text(), QString("&Download"));
      // Ticking the box turns OK from a download into storing the offered version, so the click
      // below closes the window without fetching setup.exe, which the test server was never given.
      window.chkIgnoreUpdate->setChecked(true);
      QCOMPARE(window.bOK->text(), QString("Ignore"));
      SaveRendering(window, "lynx_update");
      window.bOK->click();
      QVERIFY(!window.isVisible());
    }
    QCOMPARE(login.Service.SettingsValue("IgnoreLYNXVersion"), std::string("3.1.0.0"));
    {
      // The ignored version is not offered again.
      TfLYNXUpdate window(nullptr, *login.Client);
      window.show();
      QTRY_VERIFY_WITH_TIMEOUT(!window.lblUpdMessage->text().isEmpty(), kTestPatienceMs);
      QVERIFY(!window.bOK->isEnabled());
      window.reject();
    }
    // A failing check is shown in red.
    login.Service.Stop();
    {
      TfLYNXUpdate window(nullptr, *login.Client);
      window.show();
      QTRY_VERIFY_WITH_TIMEOUT(!window.lblUpdMessage->text().isEmpty(), kTestPatienceMs);
      QVERIFY(window.lblUpdMessage->styleSheet().contains("red"));
      QVERIFY(!window.bOK->isEnabled());
      window.reject();
    }
    // None of the four windows opened a message box; even the failed check reports in the window's
    // label.
    QCOMPARE(boxes.Texts, QStringList());
  }
};

QTEST_MAIN(LynxWindowsTest)
#include "lynx_windows_test.moc"
