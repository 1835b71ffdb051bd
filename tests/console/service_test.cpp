// The console against the real service: the RPC client's calls, failures and re-login,
// and the main window's login, logout and status summary.
#include "common/datetime.h"
#include "console/client/client_data_module.h"
#include "console/windows/con_details.h"
#include "console/client/console_settings.h"
#include "console/app/main_window.h"
#include "console/windows/profiles_window.h"
#include "console/windows/service_config.h"
#include "console_test_support.h"
#include "model/errors.h"
#include "model/json.h"
#include "tests/support/service_process.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <stdexcept>

using namespace vlm;

namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// Turns a thrown std::exception into its what() text, so one QCOMPARE covers both outcomes: an
// empty string stands for a normal return, and anything else is the exact message the caller would
// see. Exceptions of other types pass through.
QString ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

// Returns a client that is connected but not logged in; each test chooses its own credentials. The
// client has no Qt parent, so the returned pointer is its sole owner. Failure throws, which spares
// the callers a null check.
std::unique_ptr<TClientDataModule> Connected(const test::ServiceProcess& aService) {
  auto client = std::make_unique<TClientDataModule>(nullptr, TConnectionDetails{"127.0.0.1", aService.Port(), false});
  client->Connect();
  // qWaitFor runs the event loop while it polls. Waiting for either outcome lets a refused
  // connection end the wait at once instead of using up the whole patience, so Connected() has to
  // be asked again afterwards to tell success from failure.
  if (!QTest::qWaitFor([&] { return client->Connected() || client->ConnectFailed(); }, test::kTestPatienceMs) ||
      !client->Connected()) {
    throw std::runtime_error("no connection: " + client->ConnectFailedErrMsg().toStdString());
  }
  return client;
}

// Needs a client logged in as an administrator. The password is derived from the name, so "plain"
// logs in with "pw-plain", and empty roles give an ordinary user. The service answers a refusal
// with text rather than an exception, hence the check for an empty reply.
void AddUser(TClientDataModule& aAdmin, const std::string& aName, const std::string& aRoles) {
  UserStructRecord user;
  user.Username = aName;
  user.ClearPassword = "pw-" + aName;
  user.Roles = aRoles;
  user.SecurityProfile = "AllAccess";
  user.LastLogin = 1.0;
  const std::string reply = aAdmin.AddUser(user);
  if (!reply.empty()) throw std::runtime_error("AddUser: " + reply);
}

// Ends a session on the service as its expiry would: the next call on it finds no login.
void EndSession(const test::ServiceProcess& aService, const std::string& aSessionID) {
  // A second connection borrows the session ID and logs out under it. The console client that owns
  // the session is not told and keeps its stale ID, which is the state the re-login tests need.
  test::RpcClient other = aService.Client();
  other.SetSessionID(aSessionID);
  other.Call(fn::Logout);
}

// Strips the prefix up to the first ": " from each line and keeps later colons, so "x: admin:
// broken" gives "admin: broken". Captions must carry that prefix: without it indexOf gives -1 and
// the text would start at index 1. Separator lines come out empty, and the positions match the
// rows of lvConsole.
QStringList LineTexts(const TfrmMain& aWindow) {
  QStringList texts;
  for (int i = 0; i < aWindow.lvConsole->count(); ++i) {
    const QString caption = aWindow.lvConsole->item(i)->text();
    texts << caption.mid(caption.indexOf(": ") + 2);
  }
  return texts;
}

// Builds a history record that differs only in result and profile name. The summary test relies on
// type 6 being shown as "Sync" and on the login, user and computer names given here.
HistoryStructRecord Run(int aRunResult, const std::string& aProfile) {
  HistoryStructRecord r;
  r.LoginUsername = "admin";
  r.Username = "alice";
  r.ComputerName = "PC1";
  r.ProfileName = aProfile;
  r.ProfileType = 6;
  r.RunResult = aRunResult;
  // The run starts at the present moment, so it falls after the hour-old last look that
  // laterLookCountsTheRunsSinceTheStoredTime stores.
  r.ThreadStartTime = NowUTC();
  r.ProfileStartTime = r.ThreadStartTime;
  r.GroupStartTime = 1.0;
  return r;
}

}  // namespace

// Each test starts its own service process, so users, sessions and history do not carry over from
// one to the next. What the tests do share is the console's settings file, which UseService resets
// for the tests of the main window.
class ServiceTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir FDir;

  // Must run before the window's login is triggered, and before a test stores anything else in the
  // settings, because it starts by deleting the file.
  void UseService(const test::ServiceProcess& aService, const QString& aUser = "admin", const QString& aPassword = "") {
    // Removing the file also drops a last-status time left by an earlier test, so the next login
    // counts as a first look. It has to happen before the settings object below is created.
    QFile::remove(TConsoleSettings::INIFilename());
    TConsoleSettings s;
    s.SetHostname("127.0.0.1");
    s.SetPort(aService.Port());
    s.SetUsername(aUser);
    s.SetPassword(aPassword);
  }

 private slots:
  void initTestCase() {
    QVERIFY(FDir.isValid());
    // Set before the first test touches the settings: UseService deletes the file INIFilename()
    // names, and that must be one in the temporary folder rather than the user's own.
    qputenv("XDG_CONFIG_HOME", FDir.path().toUtf8());
  }

  void clientLogsInAndCalls() {
    test::ServiceProcess service;
    auto client = Connected(service);
    const LoginResultRecord login = client->Login("admin", "");
    QVERIFY(login.Success);
    QVERIFY(login.IsAdmin);
    QVERIFY(!client->SessionID().empty());
    // One value is fetched from the service and the other is the client's own copy, so equality
    // shows that both sides mean the same session.
    QCOMPARE(client->MySessionID(), client->SessionID());

    const VersionRecord version = client->Version();
    QCOMPARE(version.Major, VLM_VERSION_MAJOR);
    QCOMPARE(version.Build, VLM_VERSION_BUILD);

    // The non-ASCII name checks that UTF-8 survives the way to the service and back, in the list
    // as well as in the lookup by DeleteUser.
    AddUser(*client, "Zoë", "");
    const UserArray users = client->GetUsers();
    QStringList names;
    for (const UserStructRecord& u : users) names << QString::fromStdString(u.Username);
    QVERIFY(names.contains("admin"));
    QVERIFY(names.contains(QString::fromUtf8("Zoë")));
    QVERIFY(client->DeleteUser("Zoë"));
  }

  void serviceErrorsAndFailedLogins() {
    test::ServiceProcess service;
    auto admin = Connected(service);
    QVERIFY(admin->Login("admin", "").Success);
    AddUser(*admin, "plain", "");

    auto user = Connected(service);
    // This has to stay ahead of the first successful login on this connection. Once a login has
    // succeeded the client holds credentials, and the next call would log in again instead of
    // failing.
    QVERIFY(!user->Login("plain", "wrong").Success);
    // Without a successful login there is nothing to log in again with.
    QCOMPARE(ErrorOf([&] { user->GetUsers(); }), QString("Call failed: ") + kNotLoggedInMessage);

    const LoginResultRecord login = user->Login("plain", "pw-plain");
    QVERIFY(login.Success);
    QVERIFY(!login.IsAdmin);
    // Copied before the refused call, since a re-login would replace the ID. A refusal for lack of
    // rights must not be mistaken for a lost session.
    const QString sessionBefore = QString::fromStdString(user->SessionID());
    QCOMPARE(ErrorOf([&] { user->GetUsers(); }),
             QString("Call failed: Server exception: You must be an administrator to use this function "
                     "(GetUsers) of the server"));
    QCOMPARE(QString::fromStdString(user->SessionID()), sessionBefore);  // no re-login
    // Operations whose reply is not looked at return normally even when the service refuses.
    QCOMPARE(ErrorOf([&] { user->DeleteIP("10.1.1.1"); }), QString());
    QCOMPARE(ErrorOf([&] { user->DeleteHistory(1, ETL_Days, "", ""); }), QString());
    // Logging out ends the session on the service.
    user->Logout();
    QVERIFY(user->SessionID().empty());
  }

  void sessionLossLeadsToOneReLoginAndTheCallAgain() {
    test::ServiceProcess service;
    auto client = Connected(service);
    QVERIFY(client->Login("admin", "").Success);
    const std::string first = client->SessionID();
    EndSession(service, first);

    const GroupArray groups = client->GetGroups();  // logs in again and repeats
    // GetGroups returning without an exception shows that the repeated call worked, and the
    // changed ID shows that a fresh login was needed for it.
    QVERIFY(client->SessionID() != first);
    QCOMPARE(client->MySessionID(), client->SessionID());

    // When the remembered password no longer works the caller sees the lost session.
    auto admin = Connected(service);
    QVERIFY(admin->Login("admin", "").Success);
    // The first record is just a starting value; the loop replaces it with the administrator's
    // own. Sending back a fetched record keeps the other fields as they were while the password
    // changes.
    UserStructRecord changed = admin->GetUsers()[0];
    for (const UserStructRecord& u : admin->GetUsers()) {
      if (u.Username == "admin") changed = u;
    }
    changed.ClearPassword = "new secret";
    QCOMPARE(admin->ModifyUser(changed), std::string());
    // Changing the password is not enough for this check: the client must also lose its session,
    // so that it tries its remembered empty password and is turned down.
    EndSession(service, client->SessionID());
    QCOMPARE(ErrorOf([&] { client->GetGroups(); }), QString("Call failed: ") + kNotLoggedInMessage);
  }

  void realSessionExpiryIsSurvived() {
    test::ServiceProcess service({.settings = {{"TestSessionLifeSecs", "2"}}});
    auto client = Connected(service);
    QVERIFY(client->Login("admin", "").Success);
    const std::string first = client->SessionID();
    // The service ends the idle session after two seconds; the next call logs in again
    // (up to three times, should the machine stall for a whole life after a login).
    QVERIFY(QTest::qWaitFor(
        [&] {
          // The session list is read from outside the client, because a call by the client itself
          // would set off the re-login before the expiry had been observed. An empty list also
          // counts as expired.
          const SessionArray sessions = test::LookAtSessions(service);
          return std::none_of(sessions.begin(), sessions.end(),
                              [&](const SessionStructRecord& s) { return s.SessionID == first; });
        },
        test::kTestPatienceMs));
    QCOMPARE(client->MySessionID(), client->SessionID());
    // Checked after the MySessionID call above, as it is that call which replaces the ID; until
    // then the client still holds the expired one.
    QVERIFY(client->SessionID() != first);
  }

  void asyncLoginDeliversTheProfileLists() {
    test::ServiceProcess service;
    auto client = Connected(service);
    std::optional<LoginExResultRecord> result;
    std::string name;
    // The callback writes to locals by reference, so the test must not leave this scope before it
    // has run. The empty optional marks "not answered yet", and the waiting macro below runs the
    // event loop that delivers the answer.
    client->AsyncLogin("admin", "", [&](const LoginExResultRecord& aResult, const std::string& aUsername) {
      result = aResult;
      name = aUsername;
    });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), test::kTestPatienceMs);
    QVERIFY(result->Success);
    QCOMPARE(name, std::string("admin"));
    QVERIFY(result->ManagedProfiles.has_value());
    QVERIFY(result->UsersProfiles.has_value());
    // The credentials now serve a re-login.
    EndSession(service, client->SessionID());
    // There is nothing to compare here: had AsyncLogin not kept the credentials, this call would
    // throw and fail the test.
    client->GetGroups();

    std::optional<LoginExResultRecord> failed;
    client->AsyncLogin("admin", "wrong",
                       [&](const LoginExResultRecord& aResult, const std::string&) { failed = aResult; });
    QTRY_VERIFY_WITH_TIMEOUT(failed.has_value(), test::kTestPatienceMs);
    QVERIFY(!failed->Success);
  }

  void connectionTestWithAndWithoutTheLoadTest() {
    test::ServiceProcess service;
    {
      auto admin = Connected(service);
      QVERIFY(admin->Login("admin", "").Success);
      // This user serves the warning case further down and is also part of the expected count of
      // two users after the load test.
      AddUser(*admin, "plain", "");
    }
    TfrmConDetails dialog;
    dialog.SetDetails({"127.0.0.1", service.Port(), "admin", ""});
    TfrmConDetails::TTestOutcome outcome = dialog.TestServer(true);
    QVERIFY(outcome.LoadTestRan);
    QCOMPARE(outcome.LoadTestError, QString());
    QCOMPARE(outcome.Message, QString("Success!"));
    QVERIFY(!outcome.IsError && !outcome.IsWarning);
    // The title keeps the last progress the load test reached: 100 after a full run, 0 when the
    // first step is refused, as for the ordinary user below.
    QCOMPARE(dialog.windowTitle(), QString("Stress test 100..."));
    // Every user the load test made is gone again.
    auto admin = Connected(service);
    QVERIFY(admin->Login("admin", "").Success);
    // The two are "admin" and "plain"; a user left behind by the load test would raise the count.
    QCOMPARE(admin->GetUsers().Count(), 2);

    dialog.SetDetails({"127.0.0.1", service.Port(), "plain", "pw-plain"});
    outcome = dialog.TestServer(false);
    QVERIFY(outcome.IsWarning);
    QCOMPARE(outcome.Message, QString("Note that many functions will not be available because you are not "
                                      "using an administrator user"));
    // The load test of an ordinary user stops at its first refusal.
    outcome = dialog.TestServer(true);
    QVERIFY(outcome.LoadTestError.startsWith("Call failed: Server exception: You must be an administrator"));
    QCOMPARE(dialog.windowTitle(), QString("Stress test 0..."));

    dialog.SetDetails({"127.0.0.1", service.Port(), "admin", "wrong"});
    outcome = dialog.TestServer(false);
    QVERIFY(outcome.IsError);
    QCOMPARE(outcome.Message, QString("Incorrect username and/or password"));
    // The button shows the outcome in a box.
    test::TBoxCloser boxes;
    // The click returns once the box is closed, so the closer has to exist beforehand or the test
    // would hang in the modal box.
    dialog.bTestServer->click();
    QCOMPARE(boxes.Texts, QStringList({"Incorrect username and/or password"}));
  }

  void mainWindowLogsInAndOut() {
    test::ServiceProcess service;
    UseService(service);
    test::TBoxCloser boxes;
    TfrmMain w;
    // The trigger runs connecting, login and summary to the end before it returns, which is why
    // the checks follow without a wait.
    w.aLogin->trigger();
    QVERIFY(w.LoggedIn());
    QVERIFY(boxes.Texts.isEmpty());
    const QStringList lines = LineTexts(w);
    QCOMPARE(lines.mid(0, 4),
             QStringList({"Connecting...", "Connected, logging in...", "Logged in", "Getting status messages..."}));
    QVERIFY(lines.contains("Getting history..."));
    QVERIFY(!w.aLogin->isEnabled());
    QVERIFY(w.aLogout->isEnabled());
    QVERIFY(w.pager->isTabEnabled(1));
    QCOMPARE(w.pager->currentIndex(), 1);
    QVERIFY(w.aLYNXUpdateCheck->isEnabled());
    QVERIFY(w.aServerUpdateCheck->isEnabled());
    // The first look is remembered for this service.
    QVERIFY(TConsoleSettings().GetLastStatus("127.0.0.1", service.Port()) > 1.0);

    // Taken before the logout because Service() is null afterwards, and the probe below needs the
    // old ID.
    const std::string session = w.Service()->SessionID();
    w.aLogout->trigger();
    QVERIFY(!w.LoggedIn());
    QVERIFY(!w.Service());
    QCOMPARE(w.lvConsole->count(), 0);
    QVERIFY(w.aLogin->isEnabled());
    QVERIFY(!w.pager->isTabEnabled(1));
    // A separate connection presents the old session ID. Its rejection shows that the logout
    // reached the service and did not merely clear the window.
    test::RpcClient probe = service.Client();
    probe.SetSessionID(session);
    QCOMPARE(probe.Error(fn::MySessionID), std::string(kNotLoggedInMessage));
  }

  void mainWindowReportsAFailedLogin() {
    test::ServiceProcess service;
    UseService(service, "admin", "wrong");
    test::TBoxCloser boxes;
    TfrmMain w;
    w.aLogin->trigger();
    QVERIFY(!w.LoggedIn());
    QVERIFY(!w.Service());
    QCOMPARE(LineTexts(w).last(), QString("Login failed, incorrect username and/or password"));
    QCOMPARE(w.lvConsole->item(w.lvConsole->count() - 1)->data(TfrmMain::SeverityRole).toInt(), 2);
    QCOMPARE(boxes.Texts, QStringList({"Incorrect username and/or password"}));
  }

  void nonAdministratorIsWarnedBeforeTheSummary() {
    test::ServiceProcess service;
    {
      auto admin = Connected(service);
      QVERIFY(admin->Login("admin", "").Success);
      AddUser(*admin, "plain", "");
    }
    UseService(service, "plain", "pw-plain");
    test::TBoxCloser boxes;
    TfrmMain w;
    QStringList linesAtTheBox;
    // Takes a copy of the list while the box is open. Its last line being "Logged in" shows that
    // the warning comes before any summary line.
    boxes.OnBox = [&] { linesAtTheBox = LineTexts(w); };
    w.aLogin->trigger();
    QVERIFY(w.LoggedIn());
    QCOMPARE(boxes.Texts, QStringList({"Note that many functions will not be available because you are not "
                                       "using an administrator user"}));
    QCOMPARE(boxes.Icons.first(), QMessageBox::Warning);
    QCOMPARE(linesAtTheBox.last(), QString("Logged in"));
    // The summary's queries are for administrators: one line says so instead.
    QCOMPARE(LineTexts(w).mid(3),
             QStringList{"The summary of warnings and failed runs is shown to administrators only"});
    QVERIFY(w.LoggedIn());
    QCOMPARE(boxes.Texts.size(), 1);

    // What the role may not use is disabled and says why; the rest stays usable.
    for (QAction* denied :
         {w.aUsers, w.aGroups, w.aHistory, w.aIPAddress, w.aHostnames, w.aSessions, w.aSecurityProfiles, w.aStatus,
          w.aUniqueLYNX, w.aBackup, w.aRefreshStatus, w.aLYNXUpdateCheck, w.aFleetHealth}) {
      // The object name goes into the failure message, as one check serves many actions and the
      // line alone would not tell which failed.
      QVERIFY2(!denied->isEnabled(), qPrintable(denied->objectName()));
      QVERIFY2(denied->toolTip().contains("administrator"), qPrintable(denied->objectName()));
    }
    for (QAction* allowed :
         {w.aProfiles, w.aServiceConfig, w.aLocalService, w.aConsoleUpdateCheck, w.aServerUpdateCheck}) {
      QVERIFY2(allowed->isEnabled(), qPrintable(allowed->objectName()));
    }

    // Profiles: the list without its changing commands, and no error box.
    {
      TfProfiles profiles(nullptr, w.Service());
      profiles.show();
      for (QAction* action : {profiles.aAdd, profiles.aModify, profiles.aDelete}) {
        QVERIFY(!action->isEnabled());
        QVERIFY(action->toolTip().contains("administrator"));
      }
      QVERIFY(profiles.bAdd->toolTip().contains("administrator"));
      profiles.reject();
    }
    // The service configuration: read only.
    {
      TfServiceConfig config(nullptr, *w.Service());
      config.Open();
      config.show();
      QVERIFY(config.eMaxThreads->isReadOnly());
      QVERIFY(!config.bApplyRestart->isEnabled());
      QVERIFY(config.bApplyRestart->toolTip().contains("administrator"));
      // OK has to close the read-only window without complaint; the unchanged box count below
      // confirms that neither window raised a message.
      config.bOK->click();
      QVERIFY(!config.isVisible());
    }
    QCOMPARE(boxes.Texts.size(), 1);

    // Logged out, the role no longer holds anything back.
    w.aLogout->trigger();
    QVERIFY(w.aUsers->isEnabled());
    QVERIFY(w.aUsers->toolTip() == w.aUsers->text());
  }

  void summaryShowsTenThousandStatusLinesAndTheFailedRuns() {
    test::ServiceProcess service;
    {
      test::RpcClient admin = service.Client();
      admin.Result(fn::Login, {P::Username("admin"), P::Password("")});
      // One entry more than the 10000 the summary shows, so the limit really takes effect.
      for (int i = 0; i < 10001; ++i) {
        admin.Result(fn::AddStatus,
                     {P::StatusLevel(int(ESL_Warning)), P::StatusMessage("disk low " + std::to_string(i))});
      }
      // Results 13 and 12 are expected in the list as "Failure" and "Aborted"; 14 and 29 must both
      // be left out of it.
      for (const auto& [result, profile] : std::vector<std::pair<int, std::string>>{
               {14, "ok1"}, {13, "broken"}, {14, "ok2"}, {12, "stopped"}, {29, "ok3"}}) {
        HistoryStruct h;
        h.Item = Run(result, profile);
        QCOMPARE(admin.Result(fn::AddHistory, {P::Details(ToJSON(h))}).Text(), std::string());
      }
    }
    UseService(service);
    test::TBoxCloser boxes;
    TfrmMain w;
    w.aLogin->trigger();
    QVERIFY(w.LoggedIn());
    const QStringList lines = LineTexts(w);
    const qsizetype statusStart = lines.indexOf("Getting status messages...") + 1;
    const qsizetype historyStart = lines.indexOf("Getting history...");
    // With the four opening lines, statusStart is 4: entries fill 4 to 10003, the separator is
    // 10004 and the history heading 10005, a difference of 10001.
    QCOMPARE(historyStart - statusStart, qsizetype(10000 + 1));  // 10000 entries and the separator
    QVERIFY(lines[historyStart - 1].isEmpty());
    for (qsizetype i = statusStart; i < historyStart - 1; ++i) QVERIFY(!lines[i].contains("LIMIT"));

    const QStringList failed = lines.mid(historyStart + 1);
    QCOMPARE(failed.size(), 4);  // two failed runs and the separator; no count on a first look; the fleet's health
    // Compared from the end because the line begins with a time that changes from run to run.
    QVERIFY(failed[0].endsWith(": admin (alice, PC1): broken (Sync): Failure"));
    QVERIFY(failed[1].endsWith(": admin (alice, PC1): stopped (Sync): Aborted"));
    QVERIFY(failed[2].isEmpty());
    // All five are reported as ok although two of the runs above did not succeed, so this line
    // does not simply repeat the run results.
    QCOMPARE(failed[3], QString("Fleet health: all 5 ok"));
    QCOMPARE(w.lvConsole->item(static_cast<int>(historyStart) + 1)->data(TfrmMain::SeverityRole).toInt(), 2);
  }

  void laterLookCountsTheRunsSinceTheStoredTime() {
    test::ServiceProcess service;
    {
      test::RpcClient admin = service.Client();
      admin.Result(fn::Login, {P::Username("admin"), P::Password("")});
      for (int i = 0; i < 12; ++i) {
        HistoryStruct h;
        h.Item = Run(14, "ok");
        admin.Result(fn::AddHistory, {P::Details(ToJSON(h))});
      }
    }
    UseService(service);
    // TDateTime counts in days, so 1.0 / 24 is one hour. Rebuilding the value from its parts drops
    // the fraction of a second: 14:05:09.7 becomes 14:05:09.
    const DateTimeParts p = DecodeDateTime(Now() - 1.0 / 24);  // an hour ago, whole seconds
    const TDateTime lastLook = EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second);
    // Comes after UseService, which would delete it, and uses the same host and port, since the
    // time is kept per service.
    TConsoleSettings().SetLastStatus("127.0.0.1", service.Port(), lastLook);
    test::TBoxCloser boxes;
    TfrmMain w;
    w.aLogin->trigger();
    // Built from lastLook and not read back from the settings, because the login has already moved
    // the stored time forward.
    const QString since = QString::fromStdString(FormatLocaleDateTime(lastLook));
    const QStringList lines = LineTexts(w);
    QVERIFY(lines.contains("12 profiles have been run without error since " + since));
    QVERIFY(TConsoleSettings().GetLastStatus("127.0.0.1", service.Port()) > lastLook);

    // "Refresh" starts the list again from the new last look.
    w.aRefreshStatus->trigger();
    // The connection and login lines are gone, so the list was emptied and not appended to.
    QCOMPARE(LineTexts(w).first(), QString("Getting status messages..."));
  }
};

// Supplies main() with the QApplication that the windows and the event-loop waits depend on.
QTEST_MAIN(ServiceTest)
#include "service_test.moc"
