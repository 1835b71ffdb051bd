// Waits that do not freeze the console and a service that goes away: a login to a
// service that accepts and never answers ends with "Abort Login", the wait's "Cancel"
// or "Exit"; a window's call is cancelled from its wait dialog without further boxes;
// the update check runs in the background; a stopped service is told once, and after a
// restart the console asks before logging in again.
#include "console/app/main_window.h"
#include "console/client/client_data_module.h"
#include "console/client/console_settings.h"
#include "console/client/ini_file.h"
#include "console/widgets/wait_dialog.h"
#include "console/windows/con_details.h"
#include "console/windows/groups_window.h"
#include "console/windows/service_config.h"
#include "console/windows/update_check_window.h"
#include "service_window_support.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;
using namespace vlm::test;

namespace {

// Accepts connections, reads what comes and never answers.
class TSilentServer : public QTcpServer {
 public:
  TSilentServer() {
    listen(QHostAddress::LocalHost);
    connect(this, &QTcpServer::newConnection, this, [this] {
      // One signal may find several connections queued, so the loop takes them until none is left.
      while (QTcpSocket* s = nextPendingConnection()) {
        Sockets << s;
        // Input is read and dropped, and nothing is ever written back, so the caller sees an open
        // connection with no reply. The socket is the context object, so the handler ends with it.
        connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
      }
    });
  }
  // Drops every connection without an answer.
  void DropAll() {
    // abort() closes at once instead of finishing pending writes, so a waiting request fails
    // straight away. The pointers stay in the list afterwards.
    for (QTcpSocket* s : Sockets) s->abort();
  }
  // The server owns the sockets as their parent; the list only refers to them. A test can also
  // watch it to learn that a client has connected.
  QList<QTcpSocket*> Sockets;
};

// Runs aAct once a wait dialog that says aWhat is there (waiting on the dialog, not on time).
void WhenWaitShows(const QString& aWhat, std::function<void(TWaitDialog&)> aAct) {
  // The timer lives on the heap because it must outlast this function: the dialog appears later,
  // while the caller's blocking call processes events. Callers therefore arm this before they
  // start that call.
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, aWhat, act = std::move(aAct)] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* wait = qobject_cast<TWaitDialog*>(w);
      // Only the start of the text is compared, so callers can leave out whatever follows it.
      if (!wait || !wait->isVisible() || !wait->lWhat->text().startsWith(aWhat)) continue;
      // The timer is stopped before the action runs, because the action may process events and
      // must not be started twice. deleteLater() is needed instead of delete, since this lambda
      // and its captured action belong to the timer's own connection.
      poll->deleteLater();
      poll->stop();
      act(*wait);
      // The action may have closed the dialog, so the rest of the widget list, taken before that,
      // is not touched any more.
      return;
    }
  });
  poll->start();
}

// Returns the console's lines without their prefix, which ends at the first ": ". A caption "A: B:
// C" gives "B: C", so a colon inside the message itself survives. It relies on every line having
// such a prefix.
QStringList LineTexts(const TfrmMain& aWindow) {
  QStringList texts;
  for (int i = 0; i < aWindow.lvConsole->count(); ++i) {
    const QString caption = aWindow.lvConsole->item(i)->text();
    texts << caption.mid(caption.indexOf(": ") + 2);
  }
  return texts;
}

// Stores the login details in the settings file that initTestCase has moved to the temporary
// folder. The tests call it before they create the main window.
void UseService(int aPort) {
  TConsoleSettings settings;
  settings.SetHostname("127.0.0.1");
  settings.SetPort(aPort);
  settings.SetUsername("admin");
  settings.SetPassword("");
}

}  // namespace

// Qt Test runs the private slots as tests: initTestCase once at the start, init before every test
// and data row. A slot ending in _data supplies the rows for the slot of the same name.
class ConnectionTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Set before any settings are touched, so the INI file lands in the temporary folder and the
    // user's own configuration is neither read nor changed.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }
  // Stored settings would otherwise carry over, for example the port of a server that an earlier
  // test has already closed.
  void init() { QFile::remove(TConsoleSettings::INIFilename()); }

  void loginThatGetsNoAnswerEnds_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Abort Login") << "abort";
    QTest::newRow("the wait's Cancel") << "cancel";
    QTest::newRow("Exit") << "exit";
  }
  void loginThatGetsNoAnswerEnds() {
    QFETCH(QString, how);
    TSilentServer server;
    UseService(server.serverPort());
    TfrmMain w;
    w.show();
    TBoxAnswers boxes;
    QString caption;
    // Armed before the login starts, because trigger() below returns only when the login has
    // ended. The port in the text ties the wait to this test's server.
    WhenWaitShows(QString("Waiting for Login from 127.0.0.1:%1").arg(server.serverPort()), [&](TWaitDialog& aWait) {
      // The action's text is kept here because it reads "Abort Login" only while the login waits;
      // by the time trigger() returns it is "Login" again.
      caption = w.aLogin->text();
      QVERIFY(!aWait.isModal());  // the main window stays usable
      // The same action starts and aborts the login, so this second trigger arrives while the
      // first is still running.
      if (how == "abort") w.aLogin->trigger();
      if (how == "cancel") aWait.bCancel->click();
      if (how == "exit") w.findChild<QPushButton*>("bExit")->click();
    });
    w.aLogin->trigger();
    QCOMPARE(caption, QString("Abort Login"));
    // All three ways out must leave the same lines. The second line also shows that the connection
    // was made, so it was the login that was ended and not the connecting.
    QCOMPARE(LineTexts(w), QStringList({"Connecting...", "Connected, logging in...", "User aborted"}));
    QVERIFY(boxes.Texts.isEmpty());
    QVERIFY(!w.LoggedIn());
    QVERIFY(!w.Service());
    QCOMPARE(w.aLogin->text(), QString("Login"));
    // Only the Exit row closes the window, and that may happen after trigger() has returned, hence
    // the polling.
    if (how == "exit") QTRY_VERIFY_WITH_TIMEOUT(w.isHidden(), kTestPatienceMs);
  }

  void windowCallCancelledFromItsWaitShowsNoMoreBoxes() {
    TSilentServer server;
    TClientDataModule client(nullptr, {"127.0.0.1", server.serverPort(), false});
    client.Connect();
    // Connect() may return before the connection stands. The silent server accepts it, so this
    // succeeds although no call will be answered.
    QVERIFY(QTest::qWaitFor([&] { return client.Connected(); }, kTestPatienceMs));
    client.SetWaitPresenter(ModalWaitPresenter());
    // A long timeout keeps the call waiting until Cancel is clicked, so it is the click that ends
    // it.
    client.SetCallTimeout(kTestPatience);
    TBoxAnswers boxes;
    bool modal = false;
    WhenWaitShows(QString("Waiting for GetGroups from 127.0.0.1:%1").arg(server.serverPort()), [&](TWaitDialog& aWait) {
      // Checked while the dialog is open, as afterwards it is no longer the active modal widget.
      // Unlike the login's wait in the main window, this one must block the other windows.
      modal = QApplication::activeModalWidget() == &aWait;
      aWait.bCancel->click();
    });
    TfGroups window(nullptr, &client);
    // A cancelled call makes the load report failure through its result alone; the box list below
    // must stay empty.
    QVERIFY(!window.LoadList(false));
    QVERIFY(modal);
    QVERIFY(boxes.Texts.isEmpty());
    QVERIFY(!client.CallWaiting());
  }

  // The connection details' "Test" cancelled from its wait: nothing more to tell.
  void connectionTestCancelledFromItsWaitShowsNoBox() {
    TSilentServer server;
    // This default belongs to the class, not to one client, so it reaches the client used by the
    // dialog's test but also outlives this slot.
    TClientDataModule::SetDefaultWaitPresenter(ModalWaitPresenter());
    TfrmConDetails dialog;
    dialog.SetDetails({"127.0.0.1", server.serverPort(), "admin", ""});
    dialog.show();
    TBoxAnswers boxes;
    bool cancelled = false;
    WhenWaitShows(QString("Waiting for Login from 127.0.0.1:%1").arg(server.serverPort()), [&](TWaitDialog& aWait) {
      cancelled = true;
      aWait.bCancel->click();
    });
    dialog.bTestServer->click();
    // Reset before the checks, because a failing QVERIFY leaves the function at once and the
    // presenter would stay set for the later tests.
    TClientDataModule::SetDefaultWaitPresenter({});
    // Proves that the wait really appeared; without it, an empty box list could also mean that
    // nothing had been tried.
    QVERIFY(cancelled);
    QVERIFY(boxes.Texts.isEmpty());
    QVERIFY(dialog.isVisible());
  }

  void consoleUpdateCheckRunsInTheBackground() {
    TSilentServer server;
    TIniFile(TConsoleSettings::INIFilename())
        .WriteString("UpdateCheck", "ConsoleVersionURL", QString("http://127.0.0.1:%1/v.txt").arg(server.serverPort()));
    TBoxAnswers boxes;
    // QPointer turns null when the check object is deleted, which is how the end of the check is
    // noticed below.
    const QPointer<TBgUpdateCheck> check = CheckForConsoleUpdates(nullptr);
    // Back at once while the server keeps the request waiting.
    QVERIFY(check);
    // Waits for the request to reach the server, so that the next check sees a request under way
    // and not one still to be sent.
    QVERIFY(QTest::qWaitFor([&] { return !server.Sockets.isEmpty(); }, kTestPatienceMs));
    QVERIFY(check && !check->Finished());
    QVERIFY(boxes.Texts.isEmpty());
    // Losing the connection without a reply is what turns the waiting check into the single error
    // box expected below.
    server.DropAll();
    QVERIFY(QTest::qWaitFor([&] { return check.isNull(); }, kTestPatienceMs));
    QCOMPARE(boxes.Texts.size(), 1);
    QVERIFY(boxes.Texts[0].startsWith("There was an error checking for the latest version."));
  }

  void stoppedServiceIsToldOnceAndARestartAsksBeforeLoggingInAgain() {
    ServiceProcess service;
    UseService(service.Port());
    TfrmMain w;
    w.show();
    TBoxAnswers boxes;
    w.aLogin->trigger();
    QVERIFY(w.LoggedIn());
    const QString where = QString("127.0.0.1:%1").arg(service.Port());
    // Only the start is compared because the time of the last refresh follows.
    QVERIFY2(w.lConnection->text().startsWith(where + " · admin · no TLS · connected · last refresh "),
             qPrintable(w.lConnection->text()));

    // Stopped: one message for all the calls of the refresh, then logged out.
    service.Stop();
    w.aRefreshStatus->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!w.LoggedIn(), kTestPatienceMs);
    QCOMPARE(boxes.Texts.size(), 1);
    QVERIFY2(boxes.Texts[0].startsWith("The connection to the service at " + where + " was lost"),
             qPrintable(boxes.Texts[0]));
    QVERIFY(LineTexts(w).last().startsWith("Connection lost: "));
    QVERIFY2(w.lConnection->text().startsWith(where + " · not logged in · no TLS · disconnected"),
             qPrintable(w.lConnection->text()));

    // Restarted behind the console's back: its session is gone. Yes logs in again and
    // the call goes through; No logs out.
    service.Start();
    w.aLogin->trigger();
    QVERIFY(w.LoggedIn());
    // The order matters: Yes leaves the console logged in, which the second pass needs, and No
    // ends logged out, which the last check after the loop relies on.
    for (const bool again : {true, false}) {
      service.Stop();
      service.Start();
      // Cleared in each pass so that the count of one below covers this restart alone.
      boxes.Texts.clear();
      boxes.Answers = {again ? QMessageBox::Yes : QMessageBox::No};
      w.aRefreshStatus->trigger();
      QTRY_COMPARE_WITH_TIMEOUT(w.LoggedIn(), again, kTestPatienceMs);
      QCOMPARE(boxes.Texts.size(), 1);
      QVERIFY2(boxes.Texts[0].contains("no longer knows this console's session"), qPrintable(boxes.Texts[0]));
      QVERIFY2(w.lConnection->text().contains(again ? " · admin · no TLS · connected · " : " · disconnected · "),
               qPrintable(w.lConnection->text()));
    }
    QCOMPARE(LineTexts(w).last(), QString("The service ended the session"));
  }

  void applyAndRestartSaysWhatHappens() {
    ServiceProcess service;
    UseService(service.Port());
    TfrmMain w;
    w.show();
    TBoxAnswers boxes;
    w.aLogin->trigger();
    QVERIFY(w.LoggedIn());
    bool applied = false;
    boxes.Dialogs = [&applied](QWidget* aWindow) {
      auto* config = qobject_cast<TfServiceConfig*>(aWindow);
      // The flag lets the handler act on the configuration window only once, and other windows are
      // passed over.
      if (!config || applied) return false;
      applied = true;
      // The click is queued, not made here, so the handler returns first. With the button as
      // context, the click is dropped if the button is gone by then.
      QTimer::singleShot(0, config->bApplyRestart, &QPushButton::click);
      return true;
    };
    boxes.Answers = {QMessageBox::Yes};
    w.aServiceConfig->trigger();
    QVERIFY(!w.LoggedIn());
    // Joining all texts in the failure message shows which boxes came up when the count is wrong.
    QVERIFY2(boxes.Texts.size() == 2, qPrintable(boxes.Texts.join('|')));
    QVERIFY2(boxes.Texts[1].startsWith(
                 QString("The service at 127.0.0.1:%1 restarts with the new settings").arg(service.Port())),
             qPrintable(boxes.Texts[1]));
    QCOMPARE(LineTexts(w).last(), QString("The service restarts; logged out"));
  }

 private:
  // Removes the folder and the settings in it when the test object is destroyed.
  QTemporaryDir FDir;
};

QTEST_MAIN(ConnectionTest)
#include "connection_test.moc"
