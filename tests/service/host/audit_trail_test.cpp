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

namespace fn = wire::fn;
namespace P = wire::param;

// Keeps only the names and drops access rights and handlers, as the audit test compares names
// alone. Being a set, it holds a name once however often it is registered.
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
  // All modules fill the same registry, so the checks below run over the union of their functions.
  for (auto& module : modules) module->Init(registry);
  // The agents' module starts an update check when it is made; its names are listed.
  for (std::string_view name : {fn::Verify.name, fn::UploadLYNXInstaller.name, fn::CheckLYNXVersion.name,
                                fn::GetUniqueLYNX.name, fn::DeleteUniqueLYNX.name, fn::EditUniqueLYNX.name,
                                fn::CheckForNewLYNXVersion.name, fn::DownloadIgnoreNewLYNXVersion.name})
    registry.names.emplace(name);

  // The set holds views, not copies, so the names have to outlive it; they belong to the wire
  // declarations.
  const std::set<std::string_view> notChanging = {
      // readers
      fn::GetHistory.name, fn::GetUserNames.name, fn::GetProfileNames.name, fn::GetFleetHealth.name, fn::GetStatus.name,
      fn::GetConfig.name, fn::IPCanAccess.name, fn::IPGet.name, fn::HostnameCanAccess.name, fn::HostnameGet.name,
      fn::Version.name, fn::MySessionID.name, fn::GetSessions.name, fn::GetUsers.name, fn::GetGroups.name,
      fn::UsersGroups.name, fn::GroupsUsers.name, fn::ProfilesGroups.name, fn::GroupsProfiles.name,
      fn::GetSecurityProfiles.name, fn::GetManagedProfiles.name, fn::DownloadProfile.name, fn::GetProfileSize.name,
      fn::GetProfileGUID.name, fn::UsersProfiles.name, fn::UsersProfiles2.name, fn::GetAudit.name,
      fn::CheckLYNXVersion.name, fn::GetUniqueLYNX.name, fn::CheckForNewLYNXVersion.name,
      // the backup clients' run reports, the installer download, the end of a session
      fn::AddHistory.name, fn::UploadLYNXInstaller.name, fn::Logout.name};
  for (const auto& name : registry.names) {
    const bool audited = AuditRowOf(name) != nullptr;
    // On two bools, "not equal" means exactly one of them holds. A function in neither list gives
    // false and false and fails, and one in both gives true and true and fails too.
    EXPECT_NE(audited, notChanging.contains(name)) << name;
  }
  // The opposite direction: a row whose function is no longer registered fails, so the audit table
  // cannot keep stale names.
  for (const auto& row : AuditedFunctions()) {
    EXPECT_TRUE(registry.names.contains(std::string(row.function))) << row.function;
    for (const TAuditArgument& argument : row.Arguments()) {
      std::string name(argument.Name());
      // Lower case lets one search find Password and ClearPassword alike. The unsigned char
      // parameter is needed because std::tolower is undefined for negative char values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(name.find("password"), std::string::npos) << row.function;
      const auto* declared = wire::FindFunction(row.function);
      // Fatal on purpose: the next check dereferences the pointer.
      ASSERT_NE(declared, nullptr) << row.function;
      // An audited argument has to be one of the parameters its function declares; otherwise the
      // trail would look for a value that no call is declared to carry.
      EXPECT_NE(std::find(declared->params.begin(), declared->params.end(), argument.param), declared->params.end())
          << row.function << ": " << argument.param.name;
    }
  }
}

// Answers a marker for a function without an audit row, so that case differs from an audited
// function whose argument is empty.
std::string Argument(std::string_view aFunction, const boost::json::object& aParams) {
  const TAuditRow* row = AuditRowOf(aFunction);
  if (row == nullptr) return "<not audited>";
  return AuditArgument(*row, rpc::Params(&aParams));
}

TEST(AuditTrail, ArgumentNamesTheThingChangedAndNoSecret) {
  // Both password fields are filled, so a leak of either would change the expected "bob".
  UserStruct user;
  user.Item.Username = "bob";
  user.Item.ClearPassword = "clear-secret";
  user.Item.MD5Password = "hash-secret";
  const std::string longText(2000, 'x');
  // A single argument is recorded as its bare value, several as name=value pairs joined by commas.
  // ModifyUser takes the name from NewDetails and passes over Details, so "other" does not appear.
  // A record that cannot be read gives an empty argument instead of an error. Long values keep
  // their first 256 bytes followed by the original size, so 2000 bytes become 256 plus a note.
  struct Case {
    std::string_view function;
    boost::json::object params;
    std::string expected;
  } cases[] = {
      {fn::AddUser.name, {{P::Details.name, ToJSON(user)}}, "bob"},
      {fn::ModifyUser.name, {{P::NewDetails.name, ToJSON(user)}, {P::Details.name, "other"}}, "bob"},
      {fn::AddUser.name,
       {{P::Details.name, R"({"Item":{"Username":"eve","ClearPassword":"pw")"}},
       ""},  // no JSON: nothing
      {fn::AddUser.name, {{P::Details.name, R"({"Item":{"Username":["a"]}})"}}, ""},
      {fn::AddUser.name, {}, ""},
      {fn::Login.name, {{P::Username.name, "bob"}, {P::Password.name, "clear-secret"}}, ""},
      {fn::Verify.name,
       {{P::Username.name, "bob"}, {P::Password.name, "clear-secret"}, {P::UniqueID.name, "agent-7"}},
       "agent-7"},
      {fn::DeleteUserFromGroup.name,
       {{P::Username.name, "bob"}, {P::Groupname.name, "staff"}},
       "Username=bob, Groupname=staff"},
      {fn::AddIP.name,
       {{P::IPAddress.name, R"({"Item":{"IPAddress":"10.*","Allowed":false}})"}},
       "IPAddress=10.*, Allowed=false"},
      {fn::MarkProfileForDeletion.name,
       {{P::ProfileName.name, "p"}, {P::MarkForDeletion.name, true}},
       "ProfileName=p, MarkForDeletion=true"},
      {fn::DeleteUser.name, {{P::Username.name, longText}}, longText.substr(0, 256) + "...[cut, 2000 bytes]"},
      {fn::RestartService.name, {{"Anything", 1}}, ""},  // a parameter no function reads
      {fn::GetUsers.name, {}, "<not audited>"},
      {"adduser", {}, "<not audited>"},  // names compare as calls do
  };
  for (const auto& c : cases) {
    // Several cases share a function, so the trace narrows a failure down to the function, and the
    // compared values tell which case it was.
    SCOPED_TRACE(c.function);
    EXPECT_EQ(Argument(c.function, c.params), c.expected);
  }
}

TEST(AuditTrail, OutcomeIsReadFromEveryKindOfAnswer) {
  // Only success is given a value: a login result left at its defaults has to read as failed.
  LoginResult success, failure;
  success.Item.Success = true;
  // Here it is the other way round: an upload result left at its defaults reads as success, and a
  // filled Result is the failure message itself.
  UploadProfileResult uploaded, refused;
  refused.Item.Result = "The profile is locked";
  // Null, true, an empty string and a number read as success, and false as failed. Other text is
  // taken as the error message, unless it parses as a result record, whose own fields then decide.
  // Text that merely starts like JSON is kept as it stands, and a message of 300 bytes is cut
  // after 256.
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
