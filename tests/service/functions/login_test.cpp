// The login, logout and session functions on real stores in a temporary data folder,
// called directly with the sessions and peer addresses a caller would have.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/hash.h"
#include "model/errors.h"
#include "model/json.h"
#include "model/wrappers.h"
#include "service/functions/login_guard.h"
#include "service/functions/login_modules.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/session_store.h"
#include "service/stores/status_store.h"
#include "service/stores/users_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
namespace P = wire::param;

// The part of the server core the login functions use: the configuration, the login
// check of a call and the session store.
class LoginServerCore : public svc::IServerCore {
 public:
  // Returns the record by value on each call, so a test that changes FConfig.MaxSessions between
  // two logins affects the next one without rebuilding the login module.
  ConfigStructRecord ServiceConfig(bool) override { return FConfig; }
  bool SetServiceConfig(const ConfigStructRecord&) override { return false; }
  // A call counts as logged in once its session holds a user name. A call without a session is
  // simply not logged in, and only aRaise turns that answer into an exception.
  bool IsLoggedIn(const svc::CallContext& aCall, bool aRaise) override {
    const bool in = aCall.session && !aCall.session->Value(svc::kSessionUsername).empty();
    if (!in && aRaise) throw EVLMNotLoggedIn();
    return in;
  }
  // Needs FSessions to be set: it is null until SetUp has run and again after TearDown, so nothing
  // may log in outside those two.
  TDBSessions& Sessions() override { return *FSessions; }
  std::string RestartFromCall(const svc::CallContext&) override { return {}; }

  // -1 stands for no cap, so tests that are not about the cap can open as many sessions as they
  // like.
  ConfigStructRecord FConfig{.MaxSessions = -1};
  // Made by the test once the data folder is set: the store takes the folder then.
  std::unique_ptr<TDBSessions> FSessions;
};

class LoginTest : public test::TStoreTest {
 protected:
  // The base class goes first because the stores open their files in its data folder. The session
  // store follows the databases, and bob is added last because that needs the open user store.
  void SetUp() override {
    TStoreTest::SetUp();
    std::string error;
    for (auto connect : {DBStatus::DBConnect, DBIPAddresses::DBConnect, DBHostnames::DBConnect, DBUsers::DBConnect}) {
      connect(error);
      ASSERT_EQ(error, "");
    }
    FCore.FSessions = std::make_unique<TDBSessions>();
    ASSERT_EQ(FSessions().Connect(true), "");
    UserStruct bob;
    bob.Item.Username = "bob";
    // The two escaped bytes are one character in UTF-8, U+00E9. The password therefore has three
    // characters, and its last one is outside ASCII, which the password cases below depend on.
    bob.Item.ClearPassword = "pw\xC3\xA9";
    bob.Item.SecurityProfile = "AllAccess";
    ASSERT_EQ(TDBUsers2::AddUser(bob), "");
  }
  // Undoes SetUp in reverse order: session store, databases, then the base class.
  void TearDown() override {
    FCore.FSessions.reset();
    DBUsers::DBDisconnect();
    DBHostnames::DBDisconnect();
    DBIPAddresses::DBDisconnect();
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }

  TDBSessions& FSessions() { return *FCore.FSessions; }

  // Numbers the sessions in order of creation, so the first one of a test is always "sid1"; some
  // expectations spell that out. The identifier is also entered in the store, as the session list
  // and the cap are read from there and not from the session object.
  std::shared_ptr<svc::Session> NewSession() {
    auto session = std::make_shared<svc::Session>("sid" + std::to_string(++FSessionCount));
    FSessions().AddNewSession(session->ID());
    return session;
  }

  // Calls a login handler the way a client's request would and returns the finished answer, even
  // where the handler only answers later. Exceptions pass through to the test. The default peer is
  // a loopback address, from which the administrator's empty password is accepted.
  rpc::Value Run(rpc::Value (TLoginDataModule::*aHandler)(svc::CallContext&), std::shared_ptr<svc::Session> aSession,
                 const std::string& aUser, const std::string& aPassword, const std::string& aPeer = "127.0.0.1") {
    boost::json::object params{{P::Username.name, aUser}, {P::Password.name, aPassword}};
    svc::CallContext call;
    // Params is given a pointer to the local object, which stays alive until the answer has been
    // made because Run does not return earlier.
    call.params = rpc::Params(&params);
    call.session = std::move(aSession);
    call.peerAddress = aPeer;
    call.closeSession = [this] { ++FClosed; };
    try {
      rpc::Value answer = svc::AnswerOf(call, (FLogin.*aHandler)(call));
      // The delay is noted on both ways out, since a locked-out login throws and its answer must
      // still wait.
      FLastDelay = call.answerDelay;
      return answer;
    } catch (...) {
      FLastDelay = call.answerDelay;
      throw;
    }
  }
  // A wrong password comes back as a record with Success false, whereas a full server, a lockout
  // or a refused empty password arrives as an exception. Tests have to expect the right one of the
  // two.
  LoginResultRecord Login(std::shared_ptr<svc::Session> aSession, const std::string& aUser,
                          const std::string& aPassword, const std::string& aPeer = "127.0.0.1") {
    return FromJSON<LoginResult>(Run(&TLoginDataModule::F_LoginExecute, aSession, aUser, aPassword, aPeer).Text()).Item;
  }

  // The status log's messages, oldest first.
  std::vector<std::string> StatusMessages() {
    std::vector<std::string> result;
    for (const auto& row : TDBStatus2::Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical))
      result.push_back(row.StatusMessage);
    return result;
  }
  // Compares whole messages, so a test has to build the complete row including the session tag.
  bool Logged(const std::string& aMessage) {
    const auto all = StatusMessages();
    return std::find(all.begin(), all.end(), aMessage) != all.end();
  }
  // Gives -1 for an unknown user, which no check for a recorded login can mistake for one. The
  // name is compared exactly, with regard to case.
  double LastLogin(const std::string& aUser) {
    for (const auto& user : TDBUsers2::GetUsers())
      if (user.Username == aUser) return user.LastLogin;
    return -1;
  }

  // Has to be declared before the two modules: members are built in this order and both modules
  // take a reference to the core.
  LoginServerCore FCore;
  TLoginDataModule FLogin{FCore};
  TSessionDataModule FSessionModule{FCore};
  int FSessionCount = 0;
  int FClosed = 0;
  // How long the answer of the last call was to wait.
  std::chrono::milliseconds FLastDelay{0};
};

TEST_F(LoginTest, PasswordsAndWhatASuccessfulLoginRecords) {
  // Looked up and not written out, because the name of the loopback address depends on the machine
  // and is part of the logged texts.
  const std::string host = TDBHostnames2::IPToHostname("127.0.0.1");
  struct Case {
    const char* user;
    const char* password;
    bool success;
    bool admin;
  };
  // bob's stored password ends in a character that hashes as '?', so both "pw\xC3\xA9" and "pw?"
  // match it. "PW\xC3\xA9" fails because passwords, unlike user names, do depend on case.
  const std::vector<Case> cases = {
      {"admin", "", true, true},                                         // built-in admin without password
      {"admin", "x", false, false},                                      // any password fails for him
      {"ADMIN", "", true, true},                                         // names match without regard to case
      {"bob", "pw\xC3\xA9", true, false},  {"bob", "pw?", true, false},  // characters above U+007F hash as '?'
      {"bob", "PW\xC3\xA9", false, false}, {"bob", "", false, false},   {"nobody", "", false, false},
  };
  // Each case gets its own session, so a failed case cannot show values left behind by an earlier
  // success.
  for (const auto& c : cases) {
    auto session = NewSession();
    const LoginResultRecord result = Login(session, c.user, c.password);
    EXPECT_EQ(result.Success, c.success) << c.user << "/" << c.password;
    EXPECT_EQ(result.IsAdmin, c.admin) << c.user;
    if (c.success) {
      EXPECT_TRUE(result.Security.AllAccess);
      EXPECT_EQ(result.Security.ProfileName, "AllAccess");
      // The session keeps the name as the caller typed it: the third case leaves "ADMIN" there,
      // not "admin".
      EXPECT_EQ(session->Value(svc::kSessionUsername), c.user);
      EXPECT_EQ(session->Value(svc::kSessionRoles), c.admin ? "admin" : "");
      EXPECT_EQ(session->Value(svc::kSessionIP), "127.0.0.1");
    } else {
      // An unknown user and a wrong password give the same empty answer and the same log text, so
      // the caller cannot tell which of the two was wrong.
      EXPECT_EQ(result.Security, SecurityStructRecord{});
      EXPECT_EQ(session->Value(svc::kSessionUsername), "");
      EXPECT_TRUE(Logged(fmt::format("[{}] Failed login attempt from IP address [127.0.0.1][{}] using username [{}]",
                                     SecretLogTag(session->ID()), host, c.user)))
          << c.user;
    }
  }
  EXPECT_GT(LastLogin("bob"), 1.0);
  // The numbers are the sessions logged in before this one and the configured cap. For the first
  // login of the test that is 0, and -1 for no cap.
  EXPECT_TRUE(Logged(
      fmt::format("[{}] Login [{}][127.0.0.1] using username [admin]. 0 of -1 sessions.", SecretLogTag("sid1"), host)));

  svc::CallContext call;
  // The list also holds sessions whose login failed, hence eight rows for eight cases. Such a row
  // has only its identifier; even the address is filled in by a successful login alone.
  const SessionArray rows = FromJSON<SessionArray>(FSessionModule.F_GetSessionsExecute(call).Text());
  ASSERT_EQ(rows.Count(), static_cast<int>(cases.size()));
  EXPECT_EQ(rows[0], (SessionStructRecord{"sid1", "admin", "127.0.0.1", "admin"}));
  EXPECT_EQ(rows[1], (SessionStructRecord{"sid2", "", "", ""}));
}

TEST_F(LoginTest, FailedLoginKeepsThePreviousUser) {
  auto session = NewSession();
  ASSERT_TRUE(Login(session, "bob", "pw?").Success);
  // A failed attempt must not log out the user the session already has, nor give him the role of
  // the name that was tried.
  EXPECT_FALSE(Login(session, "admin", "wrong").Success);
  EXPECT_EQ(session->Value(svc::kSessionUsername), "bob");
  EXPECT_EQ(session->Value(svc::kSessionRoles), "");
  // Logging in again on the same session replaces the values.
  ASSERT_TRUE(Login(session, "admin", "").Success);
  EXPECT_EQ(session->Value(svc::kSessionRoles), "admin");
}

TEST_F(LoginTest, AUserWhoseSecurityProfileIsGoneLogsInWithAnEmptyOne) {
  UserStruct carol;
  carol.Item.Username = "carol";
  carol.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(TDBUsers2::AddUser(carol), "");
  {
    // Older files hold users whose profile no longer exists.
    test::TOtherConnection db(FFolder / "users.db");
    // SQLite checks foreign keys per connection. Switching them off here lets this one write a
    // profile name that does not exist, while the store's own connection keeps its setting.
    db.Exec("PRAGMA foreign_keys=OFF; UPDATE VLMUsers SET SecurityProfile='Gone' WHERE Username='carol';");
  }
  auto session = NewSession();
  const LoginResultRecord result = Login(session, "carol", "");
  EXPECT_TRUE(result.Success);
  // The login itself succeeds, but the missing profile yields a default record and not the rights
  // she was created with.
  EXPECT_EQ(result.Security, SecurityStructRecord{});
  EXPECT_EQ(session->Value(svc::kSessionUsername), "carol");
}

// A login is refused when more sessions than the cap are already logged in, not when the cap is
// just reached. With a cap of 2, two others still admit bob since 2 > 2 is false, and three refuse
// him.
TEST_F(LoginTest, SessionCap) {
  struct Case {
    int maxSessions;
    int others;  // sessions already logged in by somebody else
    const char* user;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {2, 1, "bob", true},   {2, 2, "bob", true},    // two others are not more than the cap of 2
      {2, 3, "bob", false},                          // three are
      {1, 2, "bob", false},  {2, 2, "admin", true},  // administrators are not counted against the cap
      {2, 5, "admin", true}, {-1, 5, "bob", true},   // no cap
      {1, 0, "bob", true},
  };
  for (const auto& c : cases) {
    FSessions().DeleteAllSessions();
    // The cap is lifted while the other sessions are made. With a cap of 2 and five others, the
    // fourth of them would find three sessions and be refused, and the case would never be set up.
    FCore.FConfig.MaxSessions = -1;
    for (int i = 0; i < c.others; ++i) ASSERT_TRUE(Login(NewSession(), "bob", "pw?").Success);
    FCore.FConfig.MaxSessions = c.maxSessions;
    auto session = NewSession();
    const auto before = StatusMessages().size();
    if (c.admitted) {
      // The administrator has an empty password and bob does not, so the password follows from the
      // user of the case.
      EXPECT_TRUE(Login(session, c.user, c.user == std::string("bob") ? "pw?" : "").Success)
          << c.maxSessions << "/" << c.others << "/" << c.user;
    } else {
      try {
        Login(session, c.user, "pw?");
        // Reached only when the login returned normally; without this line a missing exception
        // would pass unnoticed.
        ADD_FAILURE() << c.maxSessions << "/" << c.others << " admitted";
      } catch (const EVLMMaxSessionsExceeded& e) {
        EXPECT_STREQ(e.what(), "Maximum sessions reached on server");
      }
      EXPECT_EQ(session->Value(svc::kSessionUsername), "");
      const auto all = StatusMessages();
      // Makes sure that a row was added, so that the last message checked next is not one from
      // before the attempt.
      ASSERT_GT(all.size(), before);
      EXPECT_EQ(all.back(), fmt::format("[{}] Maximum number of sessions ({}) already reached.",
                                        SecretLogTag(session->ID()), c.maxSessions));
      // A refused login must not count as a session with a user, or each refusal would push the
      // server further over its cap.
      EXPECT_EQ(FSessions().CountWithUser(), c.others);
    }
  }

  // A session that is already logged in may log in again while the cap is not exceeded.
  FSessions().DeleteAllSessions();
  // Two sessions are logged in when the first one tries again. Even with its own session counted,
  // 2 is not more than the cap of 2.
  FCore.FConfig.MaxSessions = 2;
  auto first = NewSession();
  ASSERT_TRUE(Login(first, "bob", "pw?").Success);
  ASSERT_TRUE(Login(NewSession(), "bob", "pw?").Success);
  EXPECT_TRUE(Login(first, "bob", "pw?").Success);
}

TEST_F(LoginTest, AccessListsDecideBeforeThePassword) {
  const std::string host = TDBHostnames2::IPToHostname("127.0.0.1");
  // A caller without a host name is admitted by the name list, as the end of this test shows, so
  // the ban checked here could not take effect on such a machine.
  if (host.empty()) GTEST_SKIP() << "127.0.0.1 has no name on this machine";

  // Only 10. may log in by address; only office- by name.
  ASSERT_EQ(TDBIPAddresses2::AddIP("10.", true), "");
  TDBIPAddresses2::DeleteIP("127.0.0.1");
  ASSERT_EQ(TDBHostnames2::AddHostname("office-", true), "");

  auto session = NewSession();
  const double lastLogin = LastLogin("admin");
  // The password is the right one, so this refusal can only come from the lists. It returns an
  // untouched record and does not throw.
  const LoginResultRecord refused = Login(session, "admin", "");
  EXPECT_EQ(refused, LoginResultRecord{});
  EXPECT_EQ(session->Value(svc::kSessionUsername), "");
  // The time of the last login is compared with its value before the attempt, because a refused
  // caller must leave no trace in the user's record.
  EXPECT_EQ(LastLogin("admin"), lastLogin);
  EXPECT_TRUE(Logged(
      fmt::format("Login attempt from banned hostname or IP address [{}][127.0.0.1] using username [admin]", host)));
  // A refused caller learns nothing about the password: a wrong one is refused alike and
  // no failed-password entry is written.
  EXPECT_FALSE(Login(session, "admin", "wrong").Success);
  EXPECT_FALSE(Logged(fmt::format("[{}] Failed login attempt from IP address [127.0.0.1][{}] using username [admin]",
                                  SecretLogTag(session->ID()), host)));

  // Either list may admit: the name ...
  ASSERT_EQ(TDBHostnames2::AddHostname(host.substr(0, 3), true), "");
  EXPECT_TRUE(Login(session, "admin", "").Success);
  // Removed again so that the next login is admitted by the address list alone; "127." goes for
  // the same reason before the last case.
  TDBHostnames2::DeleteHostname(host.substr(0, 3));
  // ... or the address.
  ASSERT_EQ(TDBIPAddresses2::AddIP("127.", true), "");
  EXPECT_TRUE(Login(NewSession(), "admin", "").Success);
  TDBIPAddresses2::DeleteIP("127.");

  // A caller whose address has no name is admitted by the host-name list.
  if (TDBHostnames2::IPToHostname("127.0.0.2").empty()) {
    // Neither "10." nor "office-" fits this caller, so only the missing name can let him in. The
    // address is still loopback, which the empty password needs.
    EXPECT_TRUE(Login(NewSession(), "admin", "", "127.0.0.2").Success);
  }
}

TEST_F(LoginTest, LoginExCarriesTheProfilesAsTexts) {
  GroupStruct group;
  group.Item.Name = "G";
  ASSERT_EQ(TDBUsers2::AddGroup(group), "");
  ASSERT_EQ(TDBUsers2::AddUserToGroup("bob", "G"), "");
  // Two profiles exist but only P2 is given to bob's group. That keeps the list of all profiles,
  // P1 and P2, apart from the user's own, which is P2 only.
  for (const char* name : {"P1", "P2"}) {
    ProfileStruct profile;
    profile.Item.ProfileName = name;
    ASSERT_EQ(TDBUsers2::UploadProfile(profile, "data", EUSFirstAndOnlyPart), "");
  }
  ASSERT_EQ(TDBUsers2::AddProfileToGroup("P2", "G"), "");

  const std::string text = Run(&TLoginDataModule::F_LoginExExecute, NewSession(), "bob", "pw?").Text();
  const auto json = boost::json::parse(text).at("Item").as_object();
  // The array fields stay null because the lists travel in the Str fields as JSON inside a JSON
  // string, which is why the text is parsed a second time below.
  EXPECT_TRUE(json.at("ManagedProfiles").is_null());
  EXPECT_TRUE(json.at("UsersProfiles").is_null());
  const LoginExResultRecord result = FromJSON<LoginExResult>(text).Item;
  EXPECT_TRUE(result.Success);
  const ProfileArray all = FromJSON<ProfileArray>(result.ManagedProfilesStr);
  ASSERT_EQ(all.Count(), 2);
  EXPECT_EQ(all[0].ProfileName, "P1");
  EXPECT_EQ(result.UsersProfilesStr, R"({"FItems":["P2"]})");

  const LoginExResultRecord failed =
      FromJSON<LoginExResult>(Run(&TLoginDataModule::F_LoginExExecute, NewSession(), "bob", "x").Text()).Item;
  EXPECT_FALSE(failed.Success);
  // A failed login must not reveal the names of any profiles.
  EXPECT_EQ(failed.ManagedProfilesStr, "");
  EXPECT_EQ(failed.UsersProfilesStr, "");
}

TEST_F(LoginTest, LogoutAndSessionIdentifier) {
  auto session = NewSession();
  const auto before = StatusMessages().size();
  // Logging out a session nobody is logged in on answers false, writes no row and does not ask for
  // the session to be closed.
  EXPECT_EQ(Run(&TLoginDataModule::F_LogoutExecute, session, "", ""), rpc::Value(false));
  EXPECT_EQ(StatusMessages().size(), before);
  EXPECT_EQ(FClosed, 0);

  ASSERT_TRUE(Login(session, "admin", "").Success);
  EXPECT_EQ(Run(&TLoginDataModule::F_LogoutExecute, session, "", ""), rpc::Value(true));
  // closeSession only counts here, so the session object remains usable for the checks that
  // follow.
  EXPECT_EQ(FClosed, 1);
  EXPECT_EQ(StatusMessages().back(),
            fmt::format("[{}] Logout [127.0.0.1] using username [admin]", SecretLogTag(session->ID())));

  svc::CallContext call;
  EXPECT_EQ(FSessionModule.F_MySessionIDExecute(call), rpc::Value(""));
  call.session = session;
  EXPECT_EQ(FSessionModule.F_MySessionIDExecute(call), rpc::Value(session->ID()));
}

// Login and Logout give their worker back while their rows wait for the group commits
// of their stores: each is answered once its rows are on file, for any other connection.
TEST_F(LoginTest, LoginAndLogoutAreAnsweredOnceTheirRowsAreStored) {
  // Separate connections see only committed rows, which is what makes them proof that the data is
  // on file and not merely pending in the store.
  test::TOtherConnection status(FFolder / "status2.db"), users(FFolder / "users.db");
  auto session = NewSession();
  const std::string tag = SecretLogTag(session->ID());
  struct TCase {
    rpc::Value (TLoginDataModule::*handler)(svc::CallContext&);
    std::string user, password;
    std::string storedRows;  // SQL counting the call's rows on file
    rpc::Value answer;
  };
  // The order matters: both calls use the same session, and the logout has a row to write only
  // because the login came first. The login's answer is left empty here and judged by its Success
  // field.
  const std::vector<TCase> cases = {
      {&TLoginDataModule::F_LoginExecute,
       "bob",
       "pw?",
       fmt::format("SELECT count(*) FROM VLMStatus2 WHERE StatusMessage LIKE '[{}] Login [%'", tag),
       {}},
      {&TLoginDataModule::F_LogoutExecute, "", "",
       fmt::format("SELECT count(*) FROM VLMStatus2 WHERE StatusMessage LIKE '[{}] Logout [%'", tag), true},
  };
  for (const auto& c : cases) {
    boost::json::object params{{P::Username.name, c.user}, {P::Password.name, c.password}};
    // The call is built by hand because Run would wait for the finished answer, and the state in
    // between is what this test examines.
    svc::CallContext call;
    call.params = rpc::Params(&params);
    call.session = session;
    call.peerAddress = "127.0.0.1";
    call.closeSession = [] {};
    (FLogin.*c.handler)(call);
    // laterStart may only be used when the handler has put off its answer, so the test stops here
    // otherwise.
    ASSERT_TRUE(call.AnsweredLater()) << c.storedRows;
    // -1 is a value no count can give, so a completion that never ran its queries fails the checks
    // below.
    long long stored = -1;
    long long lastLoginSet = -1;
    // Blocks until done is called, so the local variables captured by reference outlive the
    // completion. The queries run before done, at the moment the answer would go out.
    const rpc::Value answer = WaitFor<rpc::Value>([&](svc::CallContext::Completion aDone) {
      call.laterStart([&, done = std::move(aDone)](svc::CallContext::Outcome aOutcome) {
        // Where the answer is made: the rows must be visible already.
        stored = status.Scalar(c.storedRows);
        lastLoginSet = users.Scalar("SELECT LastLogin > 1.0 FROM VLMUsers WHERE Username = 'bob'");
        done(std::move(aOutcome));
      });
    });
    EXPECT_EQ(stored, 1) << c.storedRows;
    EXPECT_EQ(lastLoginSet, 1);
    if (c.handler == &TLoginDataModule::F_LoginExecute)
      EXPECT_TRUE(FromJSON<LoginResult>(answer.Text()).Item.Success);
    else
      EXPECT_EQ(answer, c.answer);
  }
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// The error message of a login that must fail with one; "" when it answered.
template <class Fn>
std::string ErrorOf(Fn&& aLogin) {
  // A login that returns with Success false also gives "", so callers that need to tell it from a
  // success must check the session or the result as well.
  try {
    aLogin();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST_F(LoginTest, TheAdministratorsEmptyPasswordCountsOnlyFromLoopback) {
  struct Case {
    const char* peer;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.0.0.2", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"192.0.2.10", false},
                                         {"::ffff:192.0.2.10", false},
                                         {"2001:db8::10", false}}) {
    auto session = NewSession();
    const std::string error = ErrorOf([&] { Login(session, "admin", "", c.peer); });
    EXPECT_EQ(error, c.accepted ? "" : std::string(kEmptyAdminPasswordMessage)) << c.peer;
    EXPECT_EQ(session->Value(svc::kSessionUsername), c.accepted ? "admin" : "") << c.peer;
  }
  // Other users without a password are not concerned.
  UserStruct carol;
  carol.Item.Username = "carol";
  carol.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(TDBUsers2::AddUser(carol), "");
  EXPECT_TRUE(Login(NewSession(), "carol", "", "192.0.2.10").Success);

  // Once the administrator has a password he logs in with it from anywhere.
  EXPECT_TRUE(AdminPasswordIsEmpty());
  UserStruct admin;
  admin.Item.Username = "admin";
  admin.Item.ClearPassword = "s3cret";
  admin.Item.Roles = "admin";
  admin.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(TDBUsers2::ModifyUser(admin), "");
  EXPECT_FALSE(AdminPasswordIsEmpty());
  EXPECT_TRUE(Login(NewSession(), "admin", "s3cret", "192.0.2.10").Success);
  // With a password set, the empty one is just a wrong password: even from loopback it gives
  // Success false and no exception.
  EXPECT_FALSE(Login(NewSession(), "admin", "", "127.0.0.1").Success);
}

TEST_F(LoginTest, RepeatedFailuresDelayAndThenLockOutOnePairOnly) {
  TLoginThrottleSettings settings;
  // The delay follows from the failures before the call and doubles with each: 0 ms after none,
  // then 10, 20 and 40 ms. The window and the lockout time keep their defaults, which the expected
  // texts below give as 15 minutes each.
  settings.failuresBeforeDelay = 1;
  settings.firstDelay = std::chrono::milliseconds(10);
  settings.failuresBeforeLockout = 3;
  auto now = TLoginThrottle::Clock::time_point() + std::chrono::hours(1);
  SharedLoginThrottle().Reset(settings, [&now] { return now; });

  // Each answer waits longer than the one before, right or wrong.
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 3; ++i) {
    // A new session for each attempt shows that failures are counted by address and user name, so
    // a caller cannot start afresh by reconnecting. The third failure sets the lockout but is
    // itself still answered as a wrong password.
    EXPECT_FALSE(Login(NewSession(), "bob", "wrong", "127.0.0.5").Success);
    delays.push_back(FLastDelay);
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0), std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(20)}));
  // Locked out: the right password is refused with a clear text, and the answer waits.
  auto session = NewSession();
  EXPECT_EQ(ErrorOf([&] { Login(session, "bob", "pw?", "127.0.0.5"); }), LoginLockedMessage(std::chrono::minutes(15)));
  // Three failures came before, so the wait is 10 ms doubled twice. The refusal by exception
  // carries it too.
  EXPECT_EQ(FLastDelay, std::chrono::milliseconds(40));
  EXPECT_EQ(session->Value(svc::kSessionUsername), "");
  const auto messages = StatusMessages();
  const std::string lockout =
      "Logins from IP address [127.0.0.5][" + TDBHostnames2::IPToHostname("127.0.0.5") +
      "] using username [bob] are locked out for 15 minutes after 3 failed attempts within 15 minutes";
  // Exactly one row: it is written when the lockout begins, and the refused attempt above adds no
  // second one.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(lockout) != std::string::npos; }),
            1);

  // Another address logs in at once; so does another user from the attacker's address.
  EXPECT_TRUE(Login(NewSession(), "bob", "pw?", "127.0.0.6").Success);
  EXPECT_EQ(FLastDelay, std::chrono::milliseconds(0));
  // The address has failed three times, yet only its pair with bob is locked. Another name may
  // still log in from there.
  EXPECT_TRUE(Login(NewSession(), "admin", "", "127.0.0.5").Success);
  // After the lockout the right password works and clears the pair's failures.
  now += std::chrono::minutes(15);
  EXPECT_TRUE(Login(NewSession(), "bob", "pw?", "127.0.0.5").Success);
  // Two failures stay below the limit of three, so the right password is accepted afterwards.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Login(NewSession(), "bob", "wrong", "127.0.0.5").Success);
  EXPECT_TRUE(Login(NewSession(), "bob", "pw?", "127.0.0.5").Success);
}

TEST_F(LoginTest, CallersTextsReachTheLogsCut) {
  // 8 << 20 is 8388608, the byte count the cut marker has to name further down.
  const std::string huge(8 << 20, 'n');
  // Taken beforehand because only the growth caused by these logins is to be measured.
  const auto before = DebugLog().size();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Login(NewSession(), huge, "x", "127.0.0.7").Success);
  const auto messages = StatusMessages();
  const auto cut = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.size() < 1024 && m.find("...[cut, 8388608 bytes]") != std::string::npos;
  });
  // One shortened row for each attempt: the long name is cut, but the failed login is still
  // recorded.
  EXPECT_EQ(cut, 3);
  for (const auto& m : messages) EXPECT_LT(m.size(), 1024u);
  // The three names add up to 24 MiB, so a single one written in full would far exceed the 64 KiB
  // allowed here.
  EXPECT_LT(DebugLog().size() - before, 64u * 1024);
}

}  // namespace
}  // namespace vlm
