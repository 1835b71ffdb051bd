// The console's RPC client against network conditions: nothing listening, a peer that
// never answers, a peer that drops the connection. The client needs no widgets: this
// program runs on a core application.
#include "console/client/client_data_module.h"
#include "tests/support/patience.h"

#include <QSignalSpy>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <stdexcept>

using namespace vlm;
using namespace std::chrono_literals;

namespace {

// Returns the message of the exception, or an empty string if the call did not throw, so comparing
// with an expected text also fails when no error occurs.
QString ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

// The system picks the port, and the server stops listening when it goes out of scope. Nothing
// reserves the port afterwards; it was merely free at that moment.
int FreePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

// A peer that reads each request and closes without an answer, as a restarting service does.
void CloseOnEveryRequest(QTcpServer& aServer) {
  // The server and each socket are the context objects of their connections, so the handlers end
  // with them. The loop takes every pending connection, as several may be waiting by the time the
  // signal is handled.
  QObject::connect(&aServer, &QTcpServer::newConnection, &aServer, [&aServer] {
    while (QTcpSocket* s = aServer.nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
        s->readAll();
        s->close();
      });
    }
  });
}

// Waiting runs the event loop, without which the attempt could not progress. It ends early on
// failure instead of using up the patience, and the last condition tells success from failure.
bool WaitConnected(TClientDataModule& aClient) {
  return QTest::qWaitFor([&] { return aClient.Connected() || aClient.ConnectFailed(); }, test::kTestPatienceMs) &&
         aClient.Connected();
}

}  // namespace

// Clients and test servers share one thread, so a server's handlers run only while a client call
// or a wait processes events. Each test makes its own client, and those that need a peer listen on
// a port the system chose.
class ClientTest : public QObject {
  Q_OBJECT

 private slots:
  // No attempt to connect is made, so each call must fail before it reaches the network, with the
  // name of the console's operation in the text.
  void operationsBeforeConnectingNameTheConsoleOperation() {
    TClientDataModule client(nullptr, {"127.0.0.1", FreePort(), false});
    QCOMPARE(ErrorOf([&] { client.GetHostnames(); }), QString("Call to GetHostnames failed, not connected"));
    QCOMPARE(ErrorOf([&] { client.GetIPAddresses(); }), QString("Call to GetIPAddresses failed, not connected"));
    QCOMPARE(ErrorOf([&] { client.BackupDatabase(); }), QString("Call to BackupDatabase failed, not connected"));
    QCOMPARE(ErrorOf([&] { client.DownloadNewVersionOrIgnore("1"); }),
             QString("Call to DownloadNewVersionOrIgnore failed, not connected"));
    // The asynchronous login also throws at once here instead of reporting through its callback.
    QCOMPARE(ErrorOf([&] { client.AsyncLogin("a", "b", {}); }), QString("Call to AsyncLogin failed, not connected"));
    QCOMPARE(ErrorOf([&] { client.RestartService(); }), QString("Call to RestartService failed, not connected"));
    QCOMPARE(ErrorOf([&] { client.Login("admin", ""); }), QString("Call to Login failed, not connected"));
    // Logout never fails.
    client.Logout();
  }

  void refusedConnectionReportsTheSocketError() {
    TClientDataModule client(nullptr, {"127.0.0.1", FreePort(), false});
    QList<bool> calls;
    // Connect returns false because the attempt has only begun; the outcome arrives later, through
    // a callback that gets true for failure and runs once.
    QVERIFY(!client.Connect([&](bool aFailed) { calls << aFailed; }));
    QVERIFY(!WaitConnected(client));
    QVERIFY(client.ConnectFailed());
    QCOMPARE(client.ConnectFailedErrMsg(), QString("ConnectionRefusedError: Connection refused"));
    QCOMPARE(calls, QList<bool>({true}));
    // A new attempt starts clean.
    client.Connect();
    // Checked before events are processed again, so this sees the state the new attempt starts
    // with and not its own result.
    QVERIFY(!client.ConnectFailed());
    QVERIFY(client.ConnectFailedErrMsg().isEmpty());
  }

  void unknownHostReportsTheSocketError() {
    // The top-level domain "invalid" is reserved and never resolves.
    TClientDataModule client(nullptr, {"no-such-host.invalid", 8100, false});
    client.Connect();
    QVERIFY(!WaitConnected(client));
    // Only the beginning is compared; the rest is the system's wording.
    QVERIFY(client.ConnectFailedErrMsg().startsWith("HostNotFoundError: "));
  }

  void silentPeerEndsTheCallWithPossibleTimeout() {
    QTcpServer server;
    // Listening is enough for the connection to open. No handler reads or answers, so a call can
    // end only by its time limit.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    TClientDataModule client(nullptr, {"127.0.0.1", server.serverPort(), false});
    QList<bool> calls;
    QSignalSpy opened(&client, &TClientDataModule::ConnectionOpened);
    client.Connect([&](bool aFailed) { calls << aFailed; });
    QVERIFY(WaitConnected(client));
    QCOMPARE(calls, QList<bool>({false}));
    QCOMPARE(opened.count(), 1);
    // On an open connection Connect returns true right away.
    QVERIFY(client.Connect());  // already open

    // Short, because the test has to sit out this limit.
    client.SetCallTimeout(200ms);
    QCOMPARE(ErrorOf([&] { client.GetUsers(); }), QString("Call failed: Possible timeout"));
    // Operations whose reply is not looked at still fail on a timeout.
    QCOMPARE(ErrorOf([&] { client.DeleteIP("10.0.0.1"); }), QString("Call failed: Possible timeout"));
  }

  void secondCallWhileOneWaitsIsRefused() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    TClientDataModule client(nullptr, {"127.0.0.1", server.serverPort(), false});
    QString nested;
    // Once the peer has the first call's request, a second call is made while the first
    // waits for its reply; then the peer closes without an answer.
    connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [&, s] {
          s->readAll();
          // This runs inside the first call's wait, whose event loop delivers the server's
          // signals. The second call is refused at once instead of starting a wait within a wait;
          // the check for an empty text keeps it to one attempt.
          if (nested.isEmpty()) nested = ErrorOf([&] { client.GetGroups(); });
          s->close();
        });
      }
    });
    client.Connect();
    QVERIFY(WaitConnected(client));
    // Long enough that the closed connection, and not the time limit, is what ends the call.
    client.SetCallTimeout(std::chrono::milliseconds(test::kTestPatience));
    QCOMPARE(ErrorOf([&] { client.GetUsers(); }), QString("Call failed: Request aborted"));
    QCOMPARE(nested, QString("Call to GetGroups failed, another call to the server is still waiting for its reply"));
  }

  void droppedConnectionAbortsTheRequest() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CloseOnEveryRequest(server);
    TClientDataModule client(nullptr, {"127.0.0.1", server.serverPort(), false});
    client.Connect();
    QVERIFY(WaitConnected(client));
    client.SetCallTimeout(std::chrono::milliseconds(test::kTestPatience));
    QCOMPARE(ErrorOf([&] { client.GetUsers(); }), QString("Call failed: Request aborted"));
    // The same peer that makes GetUsers throw gives no error here: a service going down to restart
    // is expected to drop its connection.
    QCOMPARE(client.RestartService(), std::string());
  }

  void lostConnectionIsReportedOnceAndItsCallsFailQuietly() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CloseOnEveryRequest(server);
    TClientDataModule client(nullptr, {"127.0.0.1", server.serverPort(), false});
    client.Connect();
    QVERIFY(WaitConnected(client));
    QCOMPARE(client.State(), TConnectionState::Connected);
    client.SetCallTimeout(std::chrono::milliseconds(test::kTestPatience));
    QSignalSpy lost(&client, &TClientDataModule::ConnectionLost);
    // The second call finds the connection already lost. It must throw the same type and text, but
    // without a second signal.
    for (int i = 0; i < 2; ++i) {
      try {
        client.GetUsers();
        QFAIL("the call did not fail");
      } catch (const ECallAbandoned& e) {
        QCOMPARE(QString(e.what()), QString("Call failed: Request aborted"));
      }
    }
    QCOMPARE(lost.count(), 1);
    QCOMPARE(lost.first().first().toString(), QString("Call failed: Request aborted"));
    QCOMPARE(client.State(), TConnectionState::Disconnected);
  }

  void longWaitIsShownAndCancelEndsTheCall() {
    QTcpServer server;  // accepts, reads and never answers
    QVERIFY(server.listen(QHostAddress::LocalHost));
    TClientDataModule client(nullptr, {"127.0.0.1", server.serverPort(), false});
    client.Connect();
    QVERIFY(WaitConnected(client));
    client.SetCallTimeout(std::chrono::milliseconds(test::kTestPatience));
    QStringList shown;
    int ended = 0;
    // Counts its own destruction, which shows when the client lets go of the display.
    struct TDisplay : TCallWaitDisplay {
      explicit TDisplay(int& aEnded) : Ended(aEnded) {}
      ~TDisplay() override { ++Ended; }
      int& Ended;
    };
    client.SetWaitPresenter([&](const QString& aWhat, std::function<void()> aCancel) {
      shown << aWhat;
      // Posted to the event loop so that the presenter can first return the display; aCancel is
      // copied because the timer fires after this function has ended.
      QTimer::singleShot(0, [aCancel] { aCancel(); });  // the administrator cancels
      return std::make_unique<TDisplay>(ended);
    });
    const QString expected = QString("Waiting for GetUsers from 127.0.0.1:%1 ...").arg(server.serverPort());
    try {
      client.GetUsers();
      QFAIL("the call was not cancelled");
    } catch (const ECallAbandoned& e) {
      QCOMPARE(QString(e.what()), QString("Call to GetUsers was cancelled"));
    }
    QCOMPARE(shown, QStringList{expected});
    // The display is gone by the time the exception reaches the caller, so cancelling does not
    // leave it on screen.
    QCOMPARE(ended, 1);
    QVERIFY(!client.CallWaiting());
    // The next call is not refused as if the first still waited.
    QVERIFY_THROWS_EXCEPTION(ECallAbandoned, client.GetGroups());
    // The second call was presented anew, and the same presenter cancelled it too.
    QCOMPARE(shown.size(), 2);
  }

  void timeoutsHaveSaneDefaults() {
    TClientDataModule client(nullptr, {"127.0.0.1", 1, false});
    // Both limits can be read without a connection. The call limit is longer, since an operation
    // may need time on the service.
    QCOMPARE(client.ConnectTimeout(), std::chrono::milliseconds(10s));
    QCOMPARE(client.CallTimeout(), std::chrono::milliseconds(60s));
  }
};

QTEST_GUILESS_MAIN(ClientTest)
#include "client_test.moc"
