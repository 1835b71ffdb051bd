// The main window without a service: first start, the actions, the check boxes, and
// logins that cannot reach a service.
#include "console/client/console_settings.h"
#include "console/app/main_window.h"
#include "console/app/single_instance.h"
#include "console_test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QListWidget>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QToolButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vlm;

namespace {

// Listening without a port number lets the system pick a free one. The server closes on return, so
// nothing listens there any more and a login to that port is refused at once.
int FreePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

// Returns the console lines without their leading time, so tests can compare fixed texts. The cut
// is at the first ": " only: later ones, as in "Connect failed: ConnectionRefusedError: ...", stay
// in the text. Each caption is expected to contain that separator.
QStringList LineTexts(const TfrmMain& aWindow) {
  QStringList texts;
  for (int i = 0; i < aWindow.lvConsole->count(); ++i) {
    const QString caption = aWindow.lvConsole->item(i)->text();
    texts << caption.mid(caption.indexOf(": ") + 2);
  }
  return texts;
}

// A loopback port whose connection queue is full: connection attempts get no answer.
class TSilentPort {
 public:
  // Binds to port 0, reads back the port the system chose, and then connects to it several times
  // itself. Nothing ever calls accept, so these connections stay in the queue and keep it full for
  // the login under test.
  TSilentPort() {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListener, 0);
    // getsockname overwrites addr with the real port. The connects below reuse addr, so this has
    // to come before them.
    socklen_t len = sizeof addr;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    // With a backlog of 0, Linux queues very few connections, so four attempts are enough to fill
    // it. The sockets are non-blocking because the attempts that find the queue full get no answer
    // and would otherwise hold up the constructor.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      FFillers.append(fd);
    }
  }
  // The fillers stay open until here, since the port is silent only while they occupy the queue. A
  // test therefore has to keep this object alive for the whole login.
  ~TSilentPort() {
    for (const int fd : FFillers) ::close(fd);
    ::close(FListener);
  }
  int Port() const { return FPort; }

 private:
  int FListener = -1;
  int FPort = 0;
  QList<int> FFillers;
};

}  // namespace

// Each test builds its own TfrmMain, since the window reads the stored settings when it starts.
// Tests that need certain settings store them first.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  // Runs once before the tests and moves the config directory to a temporary place, so that the
  // tests neither read nor change the user's own console settings.
  void initTestCase() {
    QVERIFY(FDir.isValid());
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // Removes the stored settings before each test function, and before each row of a data-driven
  // one. firstStartWithoutSettings depends on this.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void firstStartWithoutSettings() {
    TfrmMain w;
    // Lets work that the constructor has queued run first. An automatic login starts only from the
    // event loop, so without this the next check could not notice one.
    QCoreApplication::processEvents();
    QVERIFY(!w.LoggingIn());
    QVERIFY(!w.aAutoLogin->isChecked());
    QVERIFY(!w.cbAutoLogin->isChecked());
    QVERIFY(!w.aShowMainMenu->isChecked());
    // The window is never shown here, so isVisible() would be false for each of its widgets.
    // isHidden() tells whether the widget itself was hidden.
    QVERIFY(w.menuBar()->isHidden());
    QVERIFY(w.aShowToolbar->isChecked());
    QVERIFY(!w.pager->isHidden());
    QVERIFY(!w.aShowToolbar->isEnabled());  // the pages can be hidden only while the menu shows
    QCOMPARE(w.windowTitle(), QString("VLM Console V%1 (Linux64)").arg(VLM_VERSION_TEXT));
    QVERIFY(w.aLogin->isEnabled());
    QVERIFY(!w.aLogout->isEnabled());
    QVERIFY(!w.pager->isTabEnabled(1));
    // Only the menu as a whole is disabled before a login; the actions in it stay enabled, as the
    // table of the next test expects.
    QVERIFY(!w.mnuService->menuAction()->isEnabled());
    QCOMPARE(w.pager->currentIndex(), 0);
    QCOMPARE(w.pager->tabText(0), QString("Connection"));
    QCOMPARE(w.pager->tabText(1), QString("Service"));
    QCOMPARE(w.pager->tabText(2), QString("Help"));
    QVERIFY(!w.aHelp->isVisible());  // no help pages beside the test program
    QCOMPARE(w.lvConsole->count(), 0);
  }

  // Qt Test runs the function of the same name without _data once per row. The states are those of
  // a window that is not logged in: Logout and the update checks for server and Lynx are disabled,
  // while the check for console updates is not.
  void actionsHaveTheirCaptionsShortcutsAndStates_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shortcut");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("aLogin") << "aLogin"
                            << "Login"
                            << "" << true;
    QTest::newRow("aLogout") << "aLogout"
                             << "Logout"
                             << "" << false;
    QTest::newRow("aConDetails") << "aConDetails"
                                 << "Connection Details"
                                 << "" << true;
    QTest::newRow("aLocalService") << "aLocalService"
                                   << "Local Service Settings"
                                   << "" << true;
    QTest::newRow("aGroups") << "aGroups"
                             << "Groups"
                             << "Ctrl+G" << true;
    QTest::newRow("aHistory") << "aHistory"
                              << "History"
                              << "Ctrl+H" << true;
    QTest::newRow("aIPAddress") << "aIPAddress"
                                << "IP Addresses"
                                << "Ctrl+I" << true;
    QTest::newRow("aHostnames") << "aHostnames"
                                << "Hostnames"
                                << "Ctrl+O" << true;
    QTest::newRow("aSessions") << "aSessions"
                               << "Login Sessions"
                               << "Ctrl+L" << true;
    QTest::newRow("aProfiles") << "aProfiles"
                               << "Profiles"
                               << "Ctrl+P" << true;
    QTest::newRow("aSecurityProfiles") << "aSecurityProfiles"
                                       << "Security Profiles"
                                       << "Ctrl+E" << true;
    QTest::newRow("aStatus") << "aStatus"
                             << "Service Status"
                             << "Ctrl+S" << true;
    QTest::newRow("aAudit") << "aAudit"
                            << "Audit Trail"
                            << "" << true;
    QTest::newRow("aFleetHealth") << "aFleetHealth"
                                  << "Fleet Health"
                                  << "" << true;
    QTest::newRow("aUsers") << "aUsers"
                            << "Users"
                            << "Ctrl+U" << true;
    QTest::newRow("aUniqueLYNX") << "aUniqueLYNX"
                                 << "Velmora Lynx Instances"
                                 << "Ctrl+T" << true;
    QTest::newRow("aServiceConfig") << "aServiceConfig"
                                    << "Service Configuration"
                                    << "" << true;
    QTest::newRow("aBackup") << "aBackup"
                             << "Backup Database"
                             << "Ctrl+B" << true;
    QTest::newRow("aRefreshStatus") << "aRefreshStatus"
                                    << "Refresh"
                                    << "F5" << true;
    QTest::newRow("aConsoleUpdateCheck") << "aConsoleUpdateCheck"
                                         << "Check for console updates"
                                         << "" << true;
    QTest::newRow("aServerUpdateCheck") << "aServerUpdateCheck"
                                        << "Check for server updates"
                                        << "" << false;
    QTest::newRow("aLYNXUpdateCheck") << "aLYNXUpdateCheck"
                                      << "Check for Velmora Lynx updates"
                                      << "" << false;
  }
  void actionsHaveTheirCaptionsShortcutsAndStates() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, shortcut);
    QFETCH(bool, enabled);
    TfrmMain w;
    // Looks the action up by its object name, so the names in the table must match those set in
    // the window. An unknown name gives null and ends the row at the next check.
    auto* action = w.findChild<QAction*>(name);
    QVERIFY(action);
    QCOMPARE(action->text(), caption);
    // An action without a shortcut gives an empty string, which matches the empty column in the
    // table.
    QCOMPARE(action->shortcut().toString(), shortcut);
    QCOMPARE(action->isEnabled(), enabled);
  }

  void menusHoldTheirActionsInOrder() {
    TfrmMain w;
    // A separator is an action too and has an empty text, so it shows up as "" in the list, as
    // before "About VLM Console" in the Help menu.
    auto texts = [](const QMenu* m) {
      QStringList t;
      for (const QAction* a : m->actions()) t << a->text();
      return t;
    };
    QCOMPARE(texts(w.mnuConnection), QStringList({"Auto Login", "Show Toolbar", "Connection Details",
                                                  "Local Service Settings", "Login", "Logout"}));
    QCOMPARE(texts(w.mnuService),
             QStringList({"Groups", "History", "IP Addresses", "Hostnames", "Login Sessions", "Profiles",
                          "Security Profiles", "Service Status", "Fleet Health", "Audit Trail", "Users",
                          "Velmora Lynx Instances", "Service Configuration", "Backup Database"}));
    QCOMPARE(texts(w.mnuHelp), QStringList({"Help", "Check for console updates", "Check for server updates",
                                            "Check for Velmora Lynx updates", "", "About VLM Console"}));
  }

  void helpButtonIsHiddenWithoutHelpAndTheAboutBoxNamesTheLibraries() {
    TfrmMain w;
    w.show();
    // No help pages beside the test program: the page's button is not there at all.
    QToolButton* helpButton = nullptr;
    // The button is found through its default action, because it is the action that ties it to the
    // help function.
    for (QToolButton* button : w.pager->findChildren<QToolButton*>()) {
      if (button->defaultAction() == w.aHelp) helpButton = button;
    }
    QVERIFY(helpButton);
    // isVisibleTo() asks whether the button would show if the window did, so the result does not
    // depend on which page is in front.
    QVERIFY(!helpButton->isVisibleTo(&w));

    // Has to exist before the trigger: the About box is modal, and something must close it for
    // trigger() to return.
    test::TBoxCloser boxes;
    w.aAbout->trigger();
    QCOMPARE(boxes.Texts.size(), 1);
    const QString about = boxes.Texts.first();
    QVERIFY(about.startsWith(QString("VLM Console V%1").arg(VLM_VERSION_TEXT)));
    for (const char* part : {"Build ", "Qt ", "GNU LGPL v3", "Boost", "Boost Software License 1.0", "{fmt}",
                             "MIT License", "OpenSSL", "Apache License 2.0"}) {
      // Names the missing part in the failure message, which a plain QVERIFY in a loop would not.
      QVERIFY2(about.contains(part), qPrintable(part));
    }
  }

  void checkBoxesStoreAndApplyTheirChoice() {
    {
      TfrmMain w;
      // The click goes through the whole chain: check box, action, menu bar and stored setting.
      // The setting is read through a new TConsoleSettings, so it must have been stored already
      // and not just kept in the window.
      w.cbShowMainMenu->click();
      QVERIFY(w.aShowMainMenu->isChecked());
      QVERIFY(!w.menuBar()->isHidden());
      QVERIFY(w.aShowToolbar->isEnabled());
      QCOMPARE(TConsoleSettings().ShowMainMenu(), true);

      // Comes after the menu was switched on, because the pages can be hidden only while the menu
      // shows.
      w.cbShowToolbar->click();
      QVERIFY(w.pager->isHidden());
      QCOMPARE(TConsoleSettings().ShowToolbar(), false);

      // The opposite direction: the action changes the check box. The click after it then takes
      // the setting back to false through the box.
      w.aAutoLogin->trigger();  // from the menu
      QVERIFY(w.cbAutoLogin->isChecked());
      QCOMPARE(TConsoleSettings().AutoLogin(), true);
      w.cbAutoLogin->click();
      QCOMPARE(TConsoleSettings().AutoLogin(), false);
    }
    {
      // The next start follows the stored choices.
      TfrmMain w;
      // Both states differ from those of a first start, where the menu is hidden and the pages
      // show, so they can only come from the settings stored above.
      QVERIFY(!w.menuBar()->isHidden());
      QVERIFY(w.pager->isHidden());
    }
    {
      // Neither menu nor pages stored: the window still shows one of them.
      TConsoleSettings().SetShowMainMenu(false);
      // ShowToolbar is still false from the first block, so now both are stored as off. Either of
      // the two may be brought back, but the check marks must agree with what really shows.
      TfrmMain w;
      QVERIFY(!w.menuBar()->isHidden() || !w.pager->isHidden());
      QCOMPARE(w.aShowMainMenu->isChecked(), !w.menuBar()->isHidden());
      QCOMPARE(w.aShowToolbar->isChecked(), !w.pager->isHidden());
    }
  }

  void loginToAClosedPortFails() {
    TConsoleSettings s;
    s.SetHostname("127.0.0.1");
    // Host and port are stored before the window is built, and the port is one that nobody listens
    // on any more.
    s.SetPort(FreePort());
    TfrmMain w;
    test::TBoxCloser boxes;
    // Returns only when the login has ended, so the results can be checked directly below without
    // waiting.
    w.aLogin->trigger();
    QVERIFY(!w.LoggedIn());
    QVERIFY(!w.Service());
    QCOMPARE(w.aLogin->text(), QString("Login"));
    const QStringList lines = LineTexts(w);
    QCOMPARE(lines, QStringList({"Connecting...", "Connect failed: ConnectionRefusedError: Connection refused"}));
    // Severity 2 marks the failure; a login aborted by the user is logged with 1.
    QCOMPARE(w.lvConsole->item(1)->data(TfrmMain::SeverityRole).toInt(), 2);
    // The box and the console line give the same reason, but each with its own introduction.
    QCOMPARE(boxes.Texts, QStringList({"Unable to connect to server: ConnectionRefusedError: Connection refused"}));
    QCOMPARE(boxes.Icons.first(), QMessageBox::Critical);
    // After a failure the window is back in its logged-out state, so the user can try again.
    QVERIFY(w.aLogin->isEnabled());
    QVERIFY(!w.aLogout->isEnabled());
  }

  void autoLoginStartsWhenTheWindowIsUp() {
    TConsoleSettings s;
    s.SetHostname("127.0.0.1");
    s.SetPort(FreePort());
    s.SetAutoLogin(true);
    // Created before the window, because the login starts by itself and its error box must find
    // the closer in place.
    test::TBoxCloser boxes;
    TfrmMain w;
    QTRY_COMPARE_WITH_TIMEOUT(boxes.Texts.size(), 1, test::kTestPatienceMs);
    // The box opens while the login is still in progress, so seeing its text is not enough. The
    // second wait lets the login finish before the window is destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(!w.LoggingIn(), test::kTestPatienceMs);
    QVERIFY(LineTexts(w).last().startsWith("Connect failed: "));
  }

  void abortLoginWhileTheHostDoesNotAnswer() {
    // Declared before the window, so it is destroyed after it and the port stays silent during the
    // whole login.
    const TSilentPort silent;
    TConsoleSettings s;
    s.SetHostname("127.0.0.1");
    s.SetPort(silent.Port());
    TfrmMain w;
    test::TBoxCloser boxes;
    QString captionWhileRunning;
    // Has to be armed before the login, whose trigger() does not return until the login is over.
    // The timer fires inside that call, where the same action carries the caption "Abort Login"
    // and a second trigger aborts.
    QTimer::singleShot(200, &w, [&] {
      captionWhileRunning = w.aLogin->text();
      w.aLogin->trigger();
    });
    w.aLogin->trigger();
    QCOMPARE(captionWhileRunning, QString("Abort Login"));
    QCOMPARE(LineTexts(w), QStringList({"Connecting...", "User aborted"}));
    QCOMPARE(w.lvConsole->item(1)->data(TfrmMain::SeverityRole).toInt(), 1);
    // An abort is the user's own wish, so it leaves a console line but no error box.
    QVERIFY(boxes.Texts.isEmpty());
    QVERIFY(!w.Service());
    QCOMPARE(w.aLogin->text(), QString("Login"));
  }

  void closingDuringALoginEndsItFirst() {
    const TSilentPort silent;
    TConsoleSettings s;
    s.SetHostname("127.0.0.1");
    s.SetPort(silent.Port());
    TfrmMain w;
    w.show();
    // Closes the window from within the running login; 100 ms leaves time for the login to start.
    QTimer::singleShot(100, &w, [&] { w.close(); });
    w.aLogin->trigger();
    // The abort is logged by the time trigger() returns, while the window itself may close a
    // little later, hence the wait below.
    QVERIFY(LineTexts(w).contains("User aborted"));
    QTRY_VERIFY_WITH_TIMEOUT(w.isHidden(), test::kTestPatienceMs);
    // init() has removed the settings file, so a stored position can only come from this close.
    QVERIFY(!TConsoleSettings().ReadFormPos("frmMain").isEmpty());
  }

  void separatorLinesHaveNoIcon() {
    TfrmMain w;
    w.AddConsoleLine("hello", 1);
    // An empty text makes a separator: its caption is just the time with ": ", and its severity is
    // stored as -1 whatever was passed, here 2.
    w.AddConsoleLine("", 2);
    // A severity outside the known range is stored as 0, as the last check shows for 7.
    w.AddConsoleLine("odd", 7);
    QCOMPARE(w.lvConsole->count(), 3);
    QVERIFY(!w.lvConsole->item(0)->icon().isNull());
    QVERIFY(w.lvConsole->item(1)->text().endsWith(": "));
    QCOMPARE(w.lvConsole->item(1)->data(TfrmMain::SeverityRole).toInt(), -1);
    QCOMPARE(w.lvConsole->item(2)->data(TfrmMain::SeverityRole).toInt(), 0);
  }

  void secondConsoleWithArgumentsBringsTheFirstToTheFront() {
    // The process ID keeps the name apart from those of other test runs on the same machine.
    const QString name = QString("vlm-test-%1").arg(QCoreApplication::applicationPid());
    TSingleInstance first(name);
    QSignalSpy front(&first, &TSingleInstance::BringToFront);
    // The first call under this name finds nobody and returns false. The second object, asking
    // later with the same name, then finds the first one.
    QVERIFY(!first.AlreadyRunning({"one"}));
    TSingleInstance second(name);
    QVERIFY(second.AlreadyRunning({"two", "three"}));
    // Both objects live in this process, so the event loop has to run before the first can react
    // to the second. Two arguments still give one signal.
    QVERIFY(front.wait(5000));
    QCOMPARE(front.count(), 1);
  }
};

// Supplies main() with the QApplication that the widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
