// Every remote function of the real service called with hostile parameters: missing,
// empty, of every wrong kind, 1 MiB long, with SQL metacharacters, LIKE wildcards, line
// breaks and path parts. Each call is answered with a result or an error, the service
// stays up, no file appears outside the data folder, and the data that was there before
// is still there afterwards.
#include "tests/service/e2e/hardening_support.h"

#include "model/errors.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

namespace json = boost::json;

// The registered functions with the parameters each reads.
struct FunctionParams {
  wire::Function function;
  std::vector<wire::Param> params;
};

const std::vector<FunctionParams>& Functions() {
  static const std::vector<FunctionParams> functions = {
      // history, status, configuration
      {fn::AddHistory, {P::Details}},
      {fn::DeleteHistory, {P::TimeOffSet, P::TimeType, P::LoginUsername, P::Profilename}},
      {fn::GetHistory, {P::Limit, P::TimeOffSet, P::TimeType, P::LoginUsername, P::Profilename}},
      {fn::GetUserNames, {}},
      {fn::GetProfileNames, {}},
      {fn::AddStatus, {P::StatusMessage}},
      {fn::DeleteStatus, {P::TimeOffSet, P::TimeType}},
      {fn::GetStatus, {P::Limit, P::TimeOffSet, P::TimeType, P::MinLevel, P::MaxLevel}},
      {fn::GetConfig, {P::Runtime}},
      {fn::SetConfig, {P::NewConfig}},
      // access lists
      {fn::AddIP, {P::IPAddress}},
      {fn::DeleteIP, {P::IPAddress}},
      {fn::IPCanAccess, {P::IPAddress}},
      {fn::IPGet, {}},
      {fn::AddHostname, {P::Hostname}},
      {fn::DeleteHostname, {P::Hostname}},
      {fn::HostnameCanAccess, {P::Hostname}},
      {fn::HostnameGet, {}},
      // login and sessions
      {fn::Login, {P::Username, P::Password}},
      {fn::LoginEx, {P::Username, P::Password}},
      {fn::Version, {}},
      {fn::MySessionID, {}},
      {fn::GetSessions, {}},
      {fn::GetAudit, {P::FromDate, P::ToDate, P::User, P::MaxRecords}},
      // users, groups, security profiles, managed profiles
      {fn::AddUser, {P::Details}},
      {fn::DeleteUser, {P::Username}},
      {fn::GetUsers, {}},
      {fn::ModifyUser, {P::NewDetails}},
      {fn::AddGroup, {P::Details}},
      {fn::DeleteGroup, {P::GroupName}},
      {fn::ModifyGroup, {P::NewDetails}},
      {fn::GetGroups, {}},
      {fn::AddUserToGroup, {P::Username, P::Groupname}},
      {fn::DeleteUserFromGroup, {P::Username, P::Groupname}},
      {fn::UsersGroups, {P::Username}},
      {fn::GroupsUsers, {P::Groupname}},
      {fn::AddProfileToGroup, {P::ProfileName, P::GroupName}},
      {fn::DeleteProfileFromGroup, {P::ProfileName, P::GroupName}},
      {fn::ProfilesGroups, {P::ProfileName}},
      {fn::GroupsProfiles, {P::Groupname}},
      {fn::AddSecurityProfile, {P::Details}},
      {fn::DeleteSecurityProfile, {P::ProfileName}},
      {fn::ModifySecurityProfile, {P::NewDetails}},
      {fn::GetSecurityProfiles, {}},
      {fn::GetManagedProfiles, {}},
      {fn::DownloadProfile, {P::ProfileName, P::PartNum, P::PartSize}},
      {fn::UploadProfile, {P::ProfileDetails, P::Data, P::PartStatus}},
      {fn::GetProfileSize, {P::ProfileName}},
      {fn::GetProfileGUID, {P::ProfileName}},
      {fn::MarkProfileForDeletion, {P::ProfileName, P::MarkForDeletion}},
      {fn::DeleteProfile, {P::ProfileName}},
      {fn::UsersProfiles, {}},
      {fn::UsersProfiles2, {P::Username}},
      {fn::Backup, {}},
      // remote agents
      {fn::Verify, {P::Username, P::Password, P::UniqueID, P::Description}},
      {fn::UploadLYNXInstaller, {P::PartNum, P::PartSize}},
      {fn::CheckLYNXVersion, {}},
      {fn::GetUniqueLYNX, {}},
      {fn::DeleteUniqueLYNX, {P::UniqueID}},
      {fn::EditUniqueLYNX, {P::UniqueID, P::UserDescription}},
      {fn::CheckForNewLYNXVersion, {}},
      {fn::DownloadIgnoreNewLYNXVersion, {P::IgnoreNewLYNXVersion}},
      // last: it closes the session
      {fn::Logout, {}},
  };
  return functions;
}

// Parameter values a hostile caller sends, as JSON. `escape` is a path outside the data
// folder that no call may create.
std::vector<std::pair<std::string, json::value>> HostileValues(const std::filesystem::path& escape) {
  std::vector<std::pair<std::string, json::value>> values;
  auto add = [&](std::string label, json::value value) { values.emplace_back(std::move(label), std::move(value)); };
  add("empty text", "");
  add("zero", 0);
  add("negative", -1);
  add("largest", std::numeric_limits<std::int64_t>::max());
  add("smallest", std::numeric_limits<std::int64_t>::min());
  add("fraction", 1.5e300);
  add("true", true);
  add("null", nullptr);
  add("bytes", json::object{{"$bytes", "AAEC/w=="}});
  add("bad base64", json::object{{"$bytes", "!!not base64"}});
  add("record", json::object{{"Item", json::object{{"Username", json::array{1}}}}});
  add("SQL", "x' OR '1'='1'; DROP TABLE VLMUsers; --");
  add("LIKE wildcards", "%");
  add("underscore", "_");
  add("quote", "\"'\\");
  add("relative path", json::string("../../" + escape.filename().string()));
  add("backslash path", json::string("..\\..\\" + escape.filename().string()));
  add("absolute path", json::string(escape.string()));
  add("folder", "..");
  add("line breaks", "x\r\n[VLMServiceV2]\r\nSettingsPath=/tmp/evil\r\n");
  add("NUL", json::string("a\0b", 3));
  add("JSON text", R"({"Item":{"Username":"x","Password":1}})");
  add("JSON list", R"({"FItems":[{"ProfileName":"%"}]})");
  add("huge text", json::string(1 << 20, 'A'));
  add("array", json::array{1, "x", nullptr, json::object{{"$bytes", "AAEC"}}});
  return values;
}

std::string Body(std::string_view method, const json::object* params) {
  json::object body{{"method", method}};
  if (params) body["params"] = *params;
  return json::serialize(body);
}

// The tables of every database, to see that none went away.
std::vector<std::string> Tables(const ServiceProcess& service) {
  if (TestsOnPostgreSql())
    return QueryStore(service, "",
                      "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                      "ORDER BY table_name;");
  std::vector<std::string> tables;
  for (const auto& name : DatabaseFiles())
    for (const auto& table : QueryStore(service, name, "SELECT name FROM sqlite_master ORDER BY name;"))
      tables.push_back(name + ":" + table);
  return tables;
}

std::set<std::filesystem::path> FilesBelow(const std::filesystem::path& folder, const std::filesystem::path& skip) {
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.path() != skip && !entry.path().string().starts_with(skip.string() + "/")) files.insert(entry.path());
  return files;
}

class HostileInputTest : public ::testing::Test {
 protected:
  // Hundreds of failed logins come from one address: their answers wait a millisecond or
  // so instead of seconds.
  HostileInputTest() : FService(LoopbackOnly({.settings = {{"TestLoginDelayMSecs", "1"}}})) {}

  // Data every hostile call must leave alone.
  void SeedData() {
    FAdmin = std::make_unique<RpcClient>(FService.Client());
    LoginAs(*FAdmin);
    UserStruct user;
    user.Item.Username = "sentinel";
    user.Item.ClearPassword = "pw-sentinel";
    user.Item.SecurityProfile = "AllAccess";
    ASSERT_EQ(FAdmin->Result(fn::AddUser, {P::Details(ToJSON(user))}).Text(), "");
    GroupStruct group;
    group.Item.Name = "sentinels";
    ASSERT_EQ(FAdmin->Result(fn::AddGroup, {P::Details(ToJSON(group))}).Text(), "");
    ASSERT_EQ(FAdmin->Result(fn::AddUserToGroup, {P::Username("sentinel"), P::Groupname("sentinels")}).Text(), "");
    const rpc::Reply upload = UploadWhole(*FAdmin, "keep", "content of keep");
    ASSERT_FALSE(upload.isError) << upload.error;
    ASSERT_EQ(FAdmin->Result(fn::AddProfileToGroup, {P::ProfileName("keep"), P::GroupName("sentinels")}).Text(), "");
    ASSERT_EQ(FAdmin->Result(fn::AddIP, {P::IPAddress(IPAddressJSON("10.1.2.3"))}).Text(), "");
  }

  void ExpectSeedDataIntact() {
    auto client = FService.Client();
    LoginAs(client, "sentinel", "pw-sentinel");
    LoginAs(*FAdmin);
    const auto groups = FromJSON<StringsArray>(FAdmin->Result(fn::UsersGroups, {P::Username("sentinel")}).Text());
    EXPECT_EQ(groups.Items(), std::vector<std::string>{"sentinels"});
    const auto profiles =
        FromJSON<StringsArray>(FAdmin->Result(fn::GroupsProfiles, {P::Groupname("sentinels")}).Text());
    EXPECT_EQ(profiles.Items(), std::vector<std::string>{"keep"});
    EXPECT_EQ(
        FAdmin->Result(fn::DownloadProfile, {P::ProfileName("keep"), P::PartNum(1), P::PartSize(1000)}).ByteArray(),
        "content of keep");
    const auto ips = FromJSON<IPAddressArray>(FAdmin->Result(fn::IPGet).Text());
    EXPECT_TRUE(std::any_of(ips.Items().begin(), ips.Items().end(),
                            [](const IPAddressStructRecord& ip) { return ip.IPAddress == "10.1.2.3" && ip.Allowed; }));
  }

  // One call: an answer of the protocol (HTTP 200 with a result or an error). When an
  // earlier call ended the administrator's login (Logout, a failed Login), logs in again
  // and repeats the call.
  void Send(const std::string& what, const std::string& body, bool repeated = false) {
    SCOPED_TRACE(what);
    HttpAnswer answer;
    try {
      answer = FAdmin->Post("/rtc", body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
      FAdmin->Disconnect();
      ASSERT_TRUE(FService.Running()) << "the service ended";
      return;
    }
    ++FCalls;
    ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
    const rpc::Reply reply = rpc::DecodeReply(answer.body);  // throws when it is not a reply
    if (reply.isError) {
      ++FErrors;
      EXPECT_FALSE(reply.error.empty());
    }
    if (reply.isError && reply.error == kNotLoggedInMessage && !repeated) {
      LoginAs(*FAdmin);
      Send(what, body, true);
    }
  }

  ServiceProcess FService;
  std::unique_ptr<RpcClient> FAdmin;
  int FCalls = 0;
  int FErrors = 0;
};

TEST_F(HostileInputTest, EveryFunctionAnswersHostileParametersAndNothingElseChanges) {
  SeedData();
  const auto escape = FService.Folder() / "escaped";
  const auto tablesBefore = Tables(FService);
  ASSERT_FALSE(tablesBefore.empty());
  ASSERT_FALSE(tablesBefore[0].starts_with("error: ")) << tablesBefore[0];
  const auto outsideBefore = FilesBelow(FService.Folder(), FService.DataFolder());
  const std::string settingsPath = FService.SettingsValue("SettingsPath");
  const auto values = HostileValues(escape);

  // A restart first: the hostile SetConfig calls below may store a default port, which
  // only a restart would put into force.
  Send(std::string(fn::RestartService.name), Body(fn::RestartService.name, nullptr));
  ASSERT_TRUE(FService.WaitUntilAnswers(kTestPatience));
  FAdmin->Disconnect();
  LoginAs(*FAdmin);

  for (const auto& [function, declared] : Functions()) {
    SCOPED_TRACE(function.name);
    Send("no parameters", Body(function.name, nullptr));
    for (const auto& [label, value] : values) {
      // Each parameter alone, then all of them at once; a function without parameters
      // gets unknown ones.
      std::vector<std::string> names;
      for (const wire::Param& param : declared) names.emplace_back(param.name);
      if (names.empty()) names.push_back("Unknown");  // a name no function reads
      for (const auto& name : names) {
        json::object params{{name, value}};
        Send(std::string(label) + " in " + name, Body(function.name, &params));
      }
      if (names.size() > 1 && label != "huge text") {
        json::object params;
        for (const auto& name : names) params[name] = value;
        Send(std::string(label) + " in every parameter", Body(function.name, &params));
      }
    }
  }
  // Bodies that are no calls at all never reach a function.
  for (const char* body : {"", "null", "[]", "{}", R"({"method":null})", R"({"method":"Version","params":[]})",
                           R"({"method":"Version","params":"x"})", "{\"method\":\"Version\"", "\xff\xfe"}) {
    const HttpAnswer answer = FAdmin->Post("/rtc", body);
    EXPECT_EQ(answer.status, 400u) << body;
    EXPECT_TRUE(rpc::DecodeReply(answer.body).isError) << body;
  }
  std::cout << "[ figures  ] " << FCalls << " hostile calls, " << FErrors << " answered with an error\n";

  ASSERT_TRUE(FService.Running());
  EXPECT_FALSE(FService.Client().Call(fn::Version).isError);
  ExpectSeedDataIntact();
  EXPECT_EQ(Tables(FService), tablesBefore);
  ExpectDatabasesIntact(FService.DataFolder());
  EXPECT_FALSE(std::filesystem::exists(escape));
  EXPECT_EQ(FilesBelow(FService.Folder(), FService.DataFolder()), outsideBefore);
  // Profile files stay directly inside the profile folder (kept in tables on PostgreSQL).
  if (!TestsOnPostgreSql()) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FService.DataFolder() / "Profiles"))
      EXPECT_EQ(entry.path().parent_path(), FService.DataFolder() / "Profiles") << entry.path();
  }
  // No text reached the settings file as a line of its own.
  EXPECT_EQ(FService.SettingsValue("SettingsPath"), settingsPath);
}

}  // namespace
}  // namespace vlm::test
