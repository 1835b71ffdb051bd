// What the audit trail takes from a call: which functions it records, their main
// argument (never a password) and the outcome read from each kind of answer.
#include "service/host/audit_trail.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/functions/access_list_modules.h"
#include "service/functions/audit_module.h"
#include "service/functions/history_status_config_modules.h"
#include "service/functions/login_modules.h"
#include "service/functions/main_service_module.h"
#include "tests/service/functions/config_only_core.h"

namespace vlm::host {
namespace {

class NamesRegistry : public svc::FunctionRegistry {
 public:
  void Register(std::string name, svc::Access, svc::Handler) override { names.insert(std::move(name)); }
  std::set<std::string> names;
};

// Every registered function is either in the audit table or known to change nothing an
// administrator is accountable for: a new function has to be put on one side.
TEST(AuditTrail, EveryFunctionIsAuditedOrKnownNotToChangeAnything) {
  test::ConfigOnlyCore core;
  NamesRegistry registry;
  std::vector<std::unique_ptr<svc::FunctionModule>> modules;
  modules.push_back(std::make_unique<THistoryDataModule>(core));
  modules.push_back(std::make_unique<TStatusDataModule>(core));
  modules.push_back(std::make_unique<TConfigDataModule>(core));
  modules.push_back(std::make_unique<THostnameDataModule>(core));
  modules.push_back(std::make_unique<TIPServiceDataModule>(core));
  modules.push_back(std::make_unique<TLoginDataModule>(core));
  modules.push_back(std::make_unique<TSessionDataModule>(core));
  modules.push_back(std::make_unique<TMainServiceDataModule>(core));
  modules.push_back(std::make_unique<TAuditDataModule>(core));
  for (auto& module : modules) module->Init(registry);
  // The agents' module starts an update check when it is made; its names are listed.
  for (const char* name : {"Verify", "UploadLYNXInstaller", "CheckLYNXVersion", "GetUniqueLYNX", "DeleteUniqueLYNX",
                           "EditUniqueLYNX", "CheckForNewLYNXVersion", "DownloadIgnoreNewLYNXVersion"})
    registry.names.insert(name);

  const std::set<std::string> notChanging = {
      // readers
      "GetHistory", "GetUserNames", "GetProfileNames", "GetFleetHealth", "GetStatus", "GetConfig", "IPCanAccess",
      "IPGet", "HostnameCanAccess", "HostnameGet", "Version", "MySessionID", "GetSessions", "GetUsers", "GetGroups",
      "UsersGroups", "GroupsUsers", "ProfilesGroups", "GroupsProfiles", "GetSecurityProfiles", "GetManagedProfiles",
      "DownloadProfile", "GetProfileSize", "GetProfileGUID", "UsersProfiles", "UsersProfiles2", "GetAudit",
      "CheckLYNXVersion", "GetUniqueLYNX", "CheckForNewLYNXVersion",
      // the backup clients' run reports, the installer download, the end of a session
      "AddHistory", "UploadLYNXInstaller", "Logout"};
  for (const auto& name : registry.names) {
    const bool audited = AuditRowOf(name) != nullptr;
    EXPECT_NE(audited, notChanging.contains(name)) << name;
  }
  for (const auto& row : AuditedFunctions()) {
    EXPECT_TRUE(registry.names.contains(std::string(row.function))) << row.function;
    for (const TAuditArgument& argument : row.Arguments()) {
      std::string name(argument.Name());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(name.find("password"), std::string::npos) << row.function;
      const auto* declared = wire::FindFunction(row.function);
      ASSERT_NE(declared, nullptr) << row.function;
      EXPECT_NE(std::find(declared->params.begin(), declared->params.end(), argument.param), declared->params.end())
          << row.function << ": " << argument.param.name;
    }
  }
}

std::string Argument(std::string_view aFunction, const boost::json::object& aParams) {
  const TAuditRow* row = AuditRowOf(aFunction);
  if (row == nullptr) return "<not audited>";
  return AuditArgument(*row, rpc::Params(&aParams));
}

TEST(AuditTrail, ArgumentNamesTheThingChangedAndNoSecret) {
  UserStruct user;
  user.Item.Username = "bob";
  user.Item.ClearPassword = "clear-secret";
  user.Item.MD5Password = "hash-secret";
  const std::string longText(2000, 'x');
  struct Case {
    const char* function;
    boost::json::object params;
    std::string expected;
  } cases[] = {
      {"AddUser", {{"Details", ToJSON(user)}}, "bob"},
      {"ModifyUser", {{"NewDetails", ToJSON(user)}, {"Details", "other"}}, "bob"},
      {"AddUser", {{"Details", R"({"Item":{"Username":"eve","ClearPassword":"pw")"}}, ""},  // no JSON: nothing
      {"AddUser", {{"Details", R"({"Item":{"Username":["a"]}})"}}, ""},
      {"AddUser", {}, ""},
      {"Login", {{"Username", "bob"}, {"Password", "clear-secret"}}, ""},
      {"Verify", {{"Username", "bob"}, {"Password", "clear-secret"}, {"UniqueID", "agent-7"}}, "agent-7"},
      {"DeleteUserFromGroup", {{"Username", "bob"}, {"Groupname", "staff"}}, "Username=bob, Groupname=staff"},
      {"AddIP", {{"IPAddress", R"({"Item":{"IPAddress":"10.*","Allowed":false}})"}}, "IPAddress=10.*, Allowed=false"},
      {"MarkProfileForDeletion",
       {{"ProfileName", "p"}, {"MarkForDeletion", true}},
       "ProfileName=p, MarkForDeletion=true"},
      {"DeleteUser", {{"Username", longText}}, longText.substr(0, 256) + "...[cut, 2000 bytes]"},
      {"RestartService", {{"Anything", 1}}, ""},
      {"GetUsers", {}, "<not audited>"},
      {"adduser", {}, "<not audited>"},  // names compare as calls do
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(Argument(c.function, c.params), c.expected);
  }
}

TEST(AuditTrail, OutcomeIsReadFromEveryKindOfAnswer) {
  LoginResult success, failure;
  success.Item.Success = true;
  UploadProfileResult uploaded, refused;
  refused.Item.Result = "The profile is locked";
  struct Case {
    rpc::Value answer;
    std::string expected;
  } cases[] = {
      {nullptr, "success"},
      {true, "success"},
      {false, "failed"},
      {"", "success"},
      {"User already exists", "User already exists"},
      {ToJSON(success), "success"},
      {ToJSON(failure), "failed"},
      {ToJSON(uploaded), "success"},
      {ToJSON(refused), "The profile is locked"},
      {"{not json", "{not json"},
      {std::int64_t{5}, "success"},
      {std::string(300, 'e'), std::string(256, 'e') + "...[cut, 300 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(AuditOutcome(c.answer), c.expected) << c.expected;
}

}  // namespace
}  // namespace vlm::host
