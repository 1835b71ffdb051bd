// The remote agent windows against the real service: the instances list with delete
// and description edit, and the installer update window with a local update server.
#include "tests/support/https_test_server.h"

#include "console/client/console_settings.h"
#include "console/windows/lynx_windows.h"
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

namespace fn = wire::fn;
namespace P = wire::param;

void RegisterAgent(ServiceProcess& aService, const std::string& aID, const std::string& aDescription) {
  RpcClient agent = aService.Client();
  agent.Result(fn::Verify, {P::Username("admin"), P::Password(""), P::UniqueID(aID), P::Description(aDescription)});
}

QStringList IDs(TfUniqueLYNX& aWindow) {
  QStringList ids;
  for (int r = 0; r < aWindow.RowCount(); ++r) ids << aWindow.KeyAt(r);
  return ids;
}

}  // namespace

class LynxWindowsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void instancesDeleteAndEdit() {
    TLoggedIn login;
    RegisterAgent(login.Service, "ID-A", "Office PC");
    RegisterAgent(login.Service, "ID-B", "Laptop");
    RegisterAgent(login.Service, "ID-C", "Server");

    TBoxAnswers boxes;
    TfUniqueLYNX window(nullptr, login.Client.get());
    window.show();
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
    window.aDelete->trigger();
    QCOMPARE(boxes.Texts.value(0),
             QString("Are you sure you want to delete the Velmora Lynx instances ID-B (Laptop) ?"));
    QCOMPARE(IDs(window).size(), 3);
    window.SelectKeys({"ID-A", "ID-C"});
    boxes.Texts.clear();
    boxes.Answers = {QMessageBox::Yes};
    window.aDelete->trigger();
    QCOMPARE(boxes.Texts, QStringList{"Are you sure you want to delete the 2 selected sessions?"});
    QCOMPARE(IDs(window), QStringList{"ID-B"});
    window.accept();
  }

  void editDialogSavesOrShowsTheFailure() {
    TLoggedIn login;
    RegisterAgent(login.Service, "ID-A", "Office PC");
    UniqueLYNXStructRecord instance;
    instance.UniqueID = "ID-A";
    instance.Description = "Office PC";
    instance.UserDescription = "old text";
    TBoxAnswers boxes;
    {
      TfEditUniqueLYNX dialog(nullptr, instance, *login.Client);
      dialog.show();
      QCOMPARE(dialog.eUserDescription->text(), QString("old text"));
      SaveRendering(dialog, "lynx_edit");
      dialog.eUserDescription->setText("new text");
      dialog.bOK->click();
      QVERIFY(!dialog.isVisible());
      QCOMPARE(dialog.Changed(), QString("ID-A"));
      QCOMPARE(dialog.eUserDescription->text(), QString());
    }
    QCOMPARE(login.Client->GetUniqueLYNX()[0].UserDescription, std::string("new text"));
    login.Service.Stop();
    {
      TfEditUniqueLYNX dialog(nullptr, instance, *login.Client);
      dialog.show();
      dialog.bOK->click();
      QVERIFY(dialog.isVisible());
      QCOMPARE(boxes.Texts.size(), 1);
      QCOMPARE(dialog.Changed(), QString());
      dialog.bCancel->click();
      QVERIFY(!dialog.isVisible());
    }
  }

  void updateWindowOffersAndIgnoresANewerInstaller() {
    TTestCA ca;
    THttpsTestServer server(ca.Issue("DNS:localhost,IP:127.0.0.1"));
    const QString caFile = FDir.filePath("ca.pem");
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
    QCOMPARE(boxes.Texts, QStringList());
  }
};

QTEST_MAIN(LynxWindowsTest)
#include "lynx_windows_test.moc"
