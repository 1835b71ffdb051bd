// The audit trail of the real service: changes, logins, failed logins and refused calls
// become entries with user, address, function, argument and outcome; reading calls do
// not; GetAudit serves them to administrators only, by range, user and cap; no password
// or hash ever reaches the trail.
#include "tests/service/e2e/hardening_support.h"

#include "common/datetime.h"
#include "model/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

using namespace std::chrono_literals;

std::string UserJSON(const std::string& aName, const std::string& aPassword) {
  UserStruct user;
  user.Item.Username = aName;
  user.Item.ClearPassword = aPassword;
  user.Item.SecurityProfile = "AllAccess";
  return ToJSON(user);
}

std::int64_t EpochMsFromNow(std::chrono::minutes aOffset) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + aOffset).time_since_epoch())
      .count();
}

AuditArray GetAudit(RpcClient& aClient, const rpc::Value& aFrom, const rpc::Value& aTo, const std::string& aUser,
                    std::int64_t aMax) {
  return FromJSON<AuditArray>(aClient
                                  .Result(fn::GetAudit, {AnyKind(P::FromDate, aFrom), AnyKind(P::ToDate, aTo),
                                                         P::User(aUser), P::MaxRecords(aMax)})
                                  .Text());
}

// user, function, argument, outcome of each entry.
using Row = std::tuple<std::string, std::string, std::string, std::string>;
std::vector<Row> Rows(const AuditArray& aList) {
  std::vector<Row> rows;
  for (const auto& e : aList) rows.emplace_back(e.Username, e.FunctionName, e.Argument, e.Outcome);
  return rows;
}

std::string FileBytes(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(AuditTrailTest, ChangesAndLoginsAreRecordedAndServedToAdministratorsOnly) {
  ServiceProcess service(LoopbackOnly());
  const TDateTime startUTC = NowUTC();
  const std::string password = "s3cret-Pa55word";
  const std::string wrongPassword = "wr0ng-Pa55word";
  const std::string longName(1000, 'n');

  RpcClient admin = service.Client();
  LoginAs(admin);
  ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(UserJSON("bob", password))}).Text(), "");
  GroupStruct group;
  group.Item.Name = "staff";
  ASSERT_EQ(admin.Result(fn::AddGroup, {P::Details(ToJSON(group))}).Text(), "");
  ASSERT_EQ(admin.Result(fn::AddUserToGroup, {P::Username("bob"), P::Groupname("staff")}).Text(), "");
  ASSERT_EQ(admin.Result(fn::AddIP, {P::IPAddress(IPAddressJSON("10.9.8.7"))}).Text(), "");
  ASSERT_FALSE(admin.Call(fn::DeleteHistory, {P::TimeOffSet(1), P::TimeType(3)}).isError);
  const std::string duplicate = admin.Result(fn::AddUser, {P::Details(UserJSON("bob", password))}).Text();
  ASSERT_NE(duplicate, "");
  // Reading calls leave no entry.
  for (const wire::Function& reading :
       std::initializer_list<wire::Function>{fn::GetUsers, fn::GetGroups, fn::IPGet, fn::GetSessions, fn::Version})
    ASSERT_FALSE(admin.Call(reading).isError) << reading.name;

  // A caller without a login changes nothing and is not recorded.
  RpcClient anonymous = service.Client();
  EXPECT_EQ(anonymous.Error(fn::AddUser, {P::Details(UserJSON("mallory", password))}), kNotLoggedInMessage);

  RpcClient bob = service.Client();
  EXPECT_EQ(bob.Result(fn::Login, {P::Username("bob"), P::Password(wrongPassword)}).Text().find(R"("Success":true)"),
            std::string::npos);
  EXPECT_EQ(
      bob.Result(fn::LoginEx, {P::Username(longName), P::Password(wrongPassword)}).Text().find(R"("Success":true)"),
      std::string::npos);
  LoginAs(bob, "bob", password);
  EXPECT_EQ(bob.Error(fn::GetAudit), EVLMAdminOnly(fn::GetAudit.name).what());
  const std::string refused = bob.Error(fn::AddGroup, {P::Details(ToJSON(group))});
  EXPECT_EQ(refused, EVLMAdminOnly(fn::AddGroup.name).what());

  const AuditArray all = GetAudit(admin, 0, 0, "", 0);
  const std::string cutName = longName.substr(0, 256) + "...[cut, 1000 bytes]";
  EXPECT_EQ(Rows(all), (std::vector<Row>{
                           {"admin", std::string(fn::Login.name), "", "success"},
                           {"admin", std::string(fn::AddUser.name), "bob", "success"},
                           {"admin", std::string(fn::AddGroup.name), "staff", "success"},
                           {"admin", std::string(fn::AddUserToGroup.name), "Username=bob, Groupname=staff", "success"},
                           {"admin", std::string(fn::AddIP.name), "IPAddress=10.9.8.7, Allowed=true", "success"},
                           {"admin", std::string(fn::DeleteHistory.name),
                            "TimeOffSet=1, TimeType=3, LoginUsername=, Profilename=", "success"},
                           {"admin", std::string(fn::AddUser.name), "bob", duplicate},
                           {"bob", std::string(fn::Login.name), "", "failed"},
                           {cutName, std::string(fn::LoginEx.name), "", "failed"},
                           {"bob", std::string(fn::Login.name), "", "success"},
                           {"bob", std::string(fn::AddGroup.name), "staff", refused},
                       }));
  for (const auto& entry : all) {
    EXPECT_EQ(entry.IPAddress, "127.0.0.1") << entry.FunctionName;
    // UTC, as the stores keep their times.
    EXPECT_GE(entry.AuditTime, startUTC - 1.0 / 86400);
    EXPECT_LE(entry.AuditTime, NowUTC() + 1.0 / 86400);
  }

  // One user (in any letter case); a cap keeps the newest and marks the extra last entry.
  const AuditArray bobs = GetAudit(admin, 0, 0, "BOB", 0);
  ASSERT_EQ(bobs.Count(), 3);
  for (const auto& entry : bobs) EXPECT_EQ(entry.Username, "bob");
  const AuditArray capped = GetAudit(admin, 0, 0, "", 2);
  ASSERT_EQ(capped.Count(), 3);
  EXPECT_EQ(capped.Items()[0].FunctionName, fn::LoginEx.name);
  EXPECT_EQ(capped.Items()[2].Outcome, kLimitMarker);

  // Ranges are instants, as epoch milliseconds or ISO 8601 texts: a bound off by the
  // zone's offset would miss or catch everything here.
  const std::int64_t before = EpochMsFromNow(-30min), after = EpochMsFromNow(30min);
  EXPECT_EQ(GetAudit(admin, before, after, "", 0).Count(), all.Count());
  EXPECT_EQ(GetAudit(admin, after, 0, "", 0).Count(), 0);
  EXPECT_EQ(GetAudit(admin, 0, before, "", 0).Count(), 0);
  const std::string isoBefore = FormatISO8601UTC(Now() - 30.0 / 1440);
  const std::string isoAfter = FormatISO8601UTC(Now() + 30.0 / 1440);
  EXPECT_EQ(GetAudit(admin, isoBefore, isoAfter, "", 0).Count(), all.Count());
  EXPECT_EQ(GetAudit(admin, isoAfter, "", "", 0).Count(), 0);
  EXPECT_EQ(admin.Error(fn::GetAudit, {P::FromDate("yesterday")}).rfind("Invalid FromDate", 0), 0u);

  // A restart closes the store while the call runs; its entry still arrives.
  EXPECT_EQ(admin.Result(fn::RestartService).Text(), "");
  ASSERT_TRUE(service.WaitUntilAnswers(kTestPatience));
  admin.Disconnect();
  LoginAs(admin);
  const AuditArray afterRestart = GetAudit(admin, 0, 0, "admin", 0);
  ASSERT_GE(afterRestart.Count(), 2);
  EXPECT_EQ(afterRestart.Items()[afterRestart.Count() - 2].FunctionName, fn::RestartService.name);
  EXPECT_EQ(afterRestart.Items()[afterRestart.Count() - 2].Outcome, "success");

  // Neither password nor its hash is anywhere in the trail: in its files (freed pages
  // too), or in its rows on PostgreSQL.
  const std::string hash =
      QueryStore(service, "users.db", "SELECT PasswordMD5 FROM VLMUsers WHERE Username='bob'").at(0);
  ASSERT_GE(hash.size(), 16u);
  ASSERT_EQ(service.Stop(), 0);
  std::vector<std::pair<std::string, std::string>> stored;  // where, what
  if (TestsOnPostgreSql()) {
    for (const std::string& row : QueryStore(service, "audit.db", "SELECT entry::text FROM VLMAudit entry"))
      stored.emplace_back("VLMAudit", row);
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(service.DataFolder()))
      if (entry.path().filename().string().rfind("audit.db", 0) == 0)
        stored.emplace_back(entry.path().string(), FileBytes(entry.path()));
  }
  EXPECT_GE(stored.size(), 1u);
  for (const auto& [where, bytes] : stored)
    for (const std::string& secret : {password, wrongPassword, hash})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << where << " holds " << secret;
  EXPECT_EQ(QueryStore(service, "audit.db", "SELECT count(*) FROM VLMAudit WHERE FunctionName='Login'"),
            std::vector<std::string>{"4"});
}

}  // namespace
}  // namespace vlm::test
