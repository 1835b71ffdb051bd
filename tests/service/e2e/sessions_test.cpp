// Sessions and the authorization check of the real service: login state per session,
// expiry, logout, the role "admin" and names compared case-sensitively.
#include "tests/support/service_process.h"

#include "model/errors.h"
#include "model/json.h"
#include "model/wire_contract.h"
#include "model/wrappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void Login(RpcClient& client, const std::string& user = "admin", const std::string& password = "") {
  auto result = client.Result(fn::Login, {P::Username(user), P::Password(password)});
  ASSERT_NE(result.Text().find(R"("Success":true)"), std::string::npos) << result.Text();
}

SessionArray Sessions(RpcClient& admin) { return FromJSON<SessionArray>(admin.Result(fn::GetSessions).Text()); }

bool HasSession(const SessionArray& sessions, const std::string& id) {
  return std::any_of(sessions.Items().begin(), sessions.Items().end(),
                     [&](const SessionStructRecord& s) { return s.SessionID == id; });
}

void AddUser(RpcClient& admin, const std::string& name, const std::string& roles) {
  UserStruct user;
  user.Item.Username = name;
  user.Item.ClearPassword = "pw-" + name;
  user.Item.Roles = roles;
  user.Item.SecurityProfile = "AllAccess";
  auto result = admin.Result(fn::AddUser, {P::Details(ToJSON(user))});
  ASSERT_EQ(result.Text(), "") << "AddUser " << name;
}

TEST(SessionTest, LogoutClosesTheSessionAndItsRowLeavesTheStore) {
  ServiceProcess service;
  auto admin = service.Client();
  Login(admin);
  auto user = service.Client();
  Login(user);
  auto id = user.SessionID();
  EXPECT_EQ(user.Result(fn::MySessionID).Text(), id);

  auto before = Sessions(admin);
  ASSERT_TRUE(HasSession(before, id));
  EXPECT_TRUE(user.Result(fn::Logout).Boolean());
  EXPECT_FALSE(HasSession(Sessions(admin), id));

  // The old cookie is no longer a session: the next call gets a new one, not logged in.
  EXPECT_EQ(user.Error(fn::MySessionID), kNotLoggedInMessage);
  EXPECT_NE(user.SessionID(), id);
  EXPECT_FALSE(user.Result(fn::Logout).Boolean());
}

TEST(SessionTest, IdleSessionExpiresAndItsRowLeavesTheStoreWithoutItsClientComingBack) {
  ServiceProcess service({.settings = {{"TestSessionLifeSecs", "1"}}});
  auto user = service.Client();
  Login(user);
  auto id = user.SessionID();

  // Nothing is sent on the user's session from now on; an administrator watches.
  bool gone = false;
  for (auto giveUp = std::chrono::steady_clock::now() + kTestPatience;
       !gone && std::chrono::steady_clock::now() < giveUp;) {
    gone = !HasSession(LookAtSessions(service), id);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the expired session is still in the session store";

  EXPECT_EQ(user.Error(fn::GetUsers), kNotLoggedInMessage);
  EXPECT_NE(user.SessionID(), id);
}

TEST(SessionTest, RequestsKeepASessionAlive) {
  constexpr auto kLife = 2s;
  ServiceProcess service({.settings = {{"TestSessionLifeSecs", "2"}}});
  auto user = service.Client();
  // Requests follow each other for twice the life. The service sees a pause between two
  // of them no longer than from the sending of the first to the answer of the second;
  // only while each such span stays under the life must the session survive. A machine
  // that stalls longer proves nothing, and the chain starts again with a new login.
  bool kept = false;
  for (int chain = 0; chain < 10 && !kept; ++chain) {
    auto lastSent = Clock::now();
    Login(user);
    const auto id = user.SessionID();
    const auto start = Clock::now();
    bool stalled = false, done = false;
    for (int i = 0; !stalled && !done; ++i) {
      std::this_thread::sleep_for(100ms);
      done = i % 2 == 0 && Clock::now() - start >= 2 * kLife;  // the last request asks for the session
      const auto sent = Clock::now();
      const rpc::Reply reply = user.Call(i % 2 ? std::string_view("$ping") : fn::MySessionID.name);
      stalled = Clock::now() - lastSent >= kLife;
      lastSent = sent;
      if (stalled) break;
      ASSERT_FALSE(reply.isError) << reply.error;
      if (i % 2 == 0) {
        EXPECT_EQ(reply.result.Text(), id);
      }
    }
    kept = !stalled;
  }
  EXPECT_TRUE(kept) << "every chain of requests was held up longer than the life of a session";
}

TEST(AuthorizationTest, AdminOnlyFunctionsNeedTheRoleAdminExactly) {
  ServiceProcess service;
  auto admin = service.Client();
  Login(admin);
  AddUser(admin, "boss", "Admin");
  AddUser(admin, "plain", "");

  for (const char* name : {"boss", "plain"}) {
    SCOPED_TRACE(name);
    auto client = service.Client();
    Login(client, name, std::string("pw-") + name);
    for (const wire::Function& function : wire::kFunctions) {
      if (function.access != wire::Access::AdminOnly) continue;
      EXPECT_EQ(client.Error(function),
                "You must be an administrator to use this function (" + std::string(function.name) + ") of the server");
    }
    // Functions for every logged-in user answer.
    EXPECT_EQ(client.Result(fn::MySessionID).Text(), client.SessionID());
    EXPECT_FALSE(client.Call(fn::GetConfig).isError);
  }
  EXPECT_FALSE(admin.Call(fn::GetUsers).isError);
}

TEST(AuthorizationTest, NoLoginNamesCompareCaseSensitively) {
  ServiceProcess service;
  auto client = service.Client();
  EXPECT_FALSE(client.Call(fn::Version).isError);
  for (const char* name : {"version", "VERSION", "login", "Loginex", "verify"})
    EXPECT_EQ(client.Error(name), kNotLoggedInMessage) << name;
}

}  // namespace
}  // namespace vlm::test
