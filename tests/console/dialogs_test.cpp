// The connection-details dialog's rules and its test without a service, and the
// progress dialog.
#include "console/windows/con_details.h"
#include "console/client/console_settings.h"
#include "console/widgets/progress_dialog.h"
#include "console_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace vlm;

namespace {

// Returns a port on which nothing listens: the system assigns a free one, and the server closes as
// it goes out of scope. Connecting to it is then refused instead of left waiting.
int FreePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  return server.serverPort();
}

}  // namespace

// These tests need no running service. Modal dialogs are driven by work queued before they open,
// since the call that shows them returns only after they close.
class DialogsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Needed here because closing a dialog writes its position to the settings, which must not end
    // up in the user's own file.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  // The rows spell out a chain: the user name needs a host and a port, and the password needs a
  // user name as well. So "no user" keeps the user edit enabled but disables the password.
  void enablingFollowsTheEdits_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("userEnabled");
    QTest::addColumn<bool>("passwordEnabled");
    QTest::newRow("all filled") << "srv"
                                << "8100"
                                << "admin" << true << true;
    QTest::newRow("no host") << ""
                             << "8100"
                             << "admin" << false << false;
    QTest::newRow("no port") << "srv"
                             << ""
                             << "admin" << false << false;
    QTest::newRow("no user") << "srv"
                             << "8100"
                             << "" << true << false;
  }
  void enablingFollowsTheEdits() {
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(bool, userEnabled);
    QFETCH(bool, passwordEnabled);
    TfrmConDetails dialog;
    // Starts with everything filled in, so a disabled field in a row results from the edits that
    // follow and not from the dialog's initial state.
    dialog.SetDetails({"srv", 8100, "admin", "pw"});
    dialog.eHostname->setText(host);
    dialog.ePort->setText(port);
    dialog.eUsername->setText(user);
    QCOMPARE(dialog.eUsername->isEnabled(), userEnabled);
    QCOMPARE(dialog.lUsername->isEnabled(), userEnabled);
    QCOMPARE(dialog.ePassword->isEnabled(), passwordEnabled);
    QCOMPARE(dialog.lPassword->isEnabled(), passwordEnabled);
    // The test button follows the same condition as the password, while OK stays enabled whatever
    // is missing.
    QCOMPARE(dialog.bTestServer->isEnabled(), passwordEnabled);
    QVERIFY(dialog.bOK->isEnabled());
  }

  void editsHaveTheirLimits() {
    TfrmConDetails dialog;
    QCOMPARE(dialog.windowTitle(), QString("Connection Details"));
    QCOMPARE(dialog.eHostname->maxLength(), 128);
    QCOMPARE(dialog.ePort->maxLength(), 5);
    QCOMPARE(dialog.eUsername->maxLength(), 64);
    QCOMPARE(dialog.ePassword->maxLength(), 64);
    QCOMPARE(dialog.ePassword->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.minimumSize(), QSize(440, 316));
    dialog.ePort->clear();
    // Typed key by key because setText() would bypass the filtering of typed input. Of the six
    // keys the two letters are refused, which leaves "8100", within the limit of five characters.
    QTest::keyClicks(dialog.ePort, "8a1x00");
    QCOMPARE(dialog.ePort->text(), QString("8100"));
  }

  void okCopiesTheEditsBackAndCancelDoesNot() {
    TVLMSLoginDetails details{"srv", 8100, "admin", "pw"};
    // Queued before ShowForm, which blocks in the dialog's own event loop; the lambda runs inside
    // that loop. The dialog is created within ShowForm, so it can only be reached as the active
    // modal widget.
    QTimer::singleShot(0, [] {
      auto* dialog = qobject_cast<TfrmConDetails*>(QApplication::activeModalWidget());
      QVERIFY(dialog);
      dialog->eHostname->setText("other");
      dialog->ePort->clear();
      dialog->ePassword->setText("new");
      dialog->bOK->click();
    });
    // The details are both input and output: they fill the edits and take the new values back only
    // when OK is chosen.
    QVERIFY(TfrmConDetails::ShowForm(nullptr, details));
    QCOMPARE(details.VLMSHostname, QString("other"));
    QCOMPARE(details.VLMSPort, 0);  // an empty port reads as 0
    QCOMPARE(details.VLMSUsername, QString("admin"));
    QCOMPARE(details.VLMSPassword, QString("new"));

    QTimer::singleShot(0, [] {
      auto* dialog = qobject_cast<TfrmConDetails*>(QApplication::activeModalWidget());
      QVERIFY(dialog);
      dialog->eHostname->setText("changed");
      dialog->bCancel->click();
    });
    QVERIFY(!TfrmConDetails::ShowForm(nullptr, details));
    // Still the value from the first round; the "changed" typed before Cancel was discarded.
    QCOMPARE(details.VLMSHostname, QString("other"));
    // Its position is kept like every window's.
    QVERIFY(!TConsoleSettings().ReadFormPos("frmConDetails").isEmpty());
  }

  void testAgainstAClosedPortReportsTheConnectError() {
    TfrmConDetails dialog;
    dialog.SetDetails({"127.0.0.1", FreePort(), "admin", ""});
    // Called directly, the test returns its outcome and shows no box, so the text can be checked
    // first and then compared with what the button shows.
    const TfrmConDetails::TTestOutcome outcome = dialog.TestServer(false);
    QVERIFY(outcome.IsError);
    QCOMPARE(outcome.Message, QString("Connection failed: ConnectionRefusedError: Connection refused"));
    // The connection already failed, so the load test that would come later must not have started.
    QVERIFY(!outcome.LoadTestRan);

    // The button shows the same text in an error box.
    test::TBoxCloser boxes;
    // The click returns only once the error box is closed. The box closer created above does that
    // from its timer while the box is open, so it has to exist before the click.
    dialog.bTestServer->click();
    QCOMPARE(boxes.Texts, QStringList({outcome.Message}));
    QCOMPARE(boxes.Icons, QList<QMessageBox::Icon>({QMessageBox::Critical}));
  }

  void progressWindowClosesAtTheMaximum() {
    TProgressDialog progress;
    progress.Caption = "Loading history records";
    progress.Status = "Starting";
    progress.Max = 40;
    QVERIFY(!progress.Active());
    // Execute() opens the window and returns, so the caller goes on working and reports its
    // progress through UpdatePosition().
    progress.Execute();
    QVERIFY(progress.Active());
    QCOMPARE(progress.Window()->windowTitle(), QString("Loading history records"));
    QCOMPARE(progress.Window()->Bar()->Text(), QString("Starting"));
    QCOMPARE(progress.Window()->size(), QSize(304, 303));

    progress.UpdatePosition(10, "Processing #10", "Loading");
    QVERIFY(progress.Active());
    QCOMPARE(progress.Window()->Bar()->Value(), 10);
    // 10 of a maximum of 40 is 25 percent.
    QCOMPARE(progress.Window()->Bar()->Percent(), 25);
    QCOMPARE(progress.Window()->Bar()->Text(), QString("Processing #10"));
    QCOMPARE(progress.Window()->windowTitle(), QString("Loading"));

    // Reaching Max ends the dialog without a separate call to close it: Active() is false at once,
    // while the window object itself is freed later by the event loop.
    progress.UpdatePosition(40, "Processing #40", "Loading");
    QVERIFY(!progress.Active());
    progress.UpdatePosition(41, "later", "later");  // does nothing
    QVERIFY(!progress.Active());
    QTRY_VERIFY_WITH_TIMEOUT(!progress.Window(), test::kTestPatienceMs);  // the window freed itself
  }

  void oneProgressWindowAtATime() {
    TProgressDialog a;
    TProgressDialog b;
    a.Execute();
    // The two objects are independent, yet starting the second ends the first, so the active
    // window is tracked across all instances.
    b.Execute();
    QVERIFY(!a.Active());
    QVERIFY(b.Active());
    // A user closing the window ends it too.
    b.Window()->close();
    QVERIFY(!b.Active());
  }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
