// Registration of the login, session, access-list and management functions, and the
// access-list and management handlers called directly on real stores.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/functions/access_list_modules.h"
#include "service/functions/audit_module.h"
#include "service/functions/login_modules.h"
#include "service/functions/main_service_module.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/status_store.h"
#include "service/stores/users_store.h"
#include "tests/service/functions/config_only_core.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using svc::Access;

// Keeps what a module registers, in order.
class RecordingRegistry : public svc::FunctionRegistry {
 public:
  void Register(std::string name, Access access, svc::Handler handler) override {
    rows.emplace_back(std::move(name), access);
    handlers.push_back(std::move(handler));
  }
  std::vector<std::pair<std::string, Access>> rows;
  std::vector<svc::Handler> handlers;
};

using test::ConfigOnlyCore;

TEST(FunctionModules, RegisterTheirNamesWithTheirAccess) {
  constexpr Access A = Access::AdminOnly, L = Access::LoggedIn, N = Access::NoLogin;
  ConfigOnlyCore core;
  struct Expected {
    std::unique_ptr<svc::FunctionModule> module;
    std::vector<std::pair<std::string, Access>> rows;
  };
  std::vector<Expected> table;
  table.push_back({std::make_unique<THostnameDataModule>(core),
                   {{"AddHostname", A}, {"DeleteHostname", A}, {"HostnameCanAccess", A}, {"HostnameGet", A}}});
  table.push_back({std::make_unique<TIPServiceDataModule>(core),
                   {{"AddIP", A}, {"DeleteIP", A}, {"IPCanAccess", A}, {"IPGet", A}}});
  table.push_back(
      {std::make_unique<TLoginDataModule>(core), {{"Login", N}, {"LoginEx", N}, {"Logout", N}, {"Version", N}}});
  table.push_back({std::make_unique<TMainServiceDataModule>(core),
                   {{"AddUser", A},
                    {"DeleteUser", A},
                    {"GetUsers", A},
                    {"ModifyUser", A},
                    {"AddGroup", A},
                    {"DeleteGroup", A},
                    {"ModifyGroup", A},
                    {"GetGroups", A},
                    {"AddUserToGroup", A},
                    {"DeleteUserFromGroup", A},
                    {"UsersGroups", A},
                    {"GroupsUsers", A},
                    {"AddProfileToGroup", A},
                    {"DeleteProfileFromGroup", A},
                    {"ProfilesGroups", A},
                    {"GroupsProfiles", A},
                    {"AddSecurityProfile", A},
                    {"DeleteSecurityProfile", A},
                    {"ModifySecurityProfile", A},
                    {"GetSecurityProfiles", A},
                    {"GetManagedProfiles", L},
                    {"DownloadProfile", L},
                    {"UploadProfile", A},
                    {"GetProfileSize", L},
                    {"GetProfileGUID", L},
                    {"MarkProfileForDeletion", A},
                    {"DeleteProfile", A},
                    {"UsersProfiles", L},
                    {"UsersProfiles2", A},
                    {"Backup", A}}});
  table.push_back({std::make_unique<TSessionDataModule>(core), {{"MySessionID", L}, {"GetSessions", A}}});
  table.push_back({std::make_unique<TAuditDataModule>(core), {{"GetAudit", A}}});

  for (auto& expected : table) {
    RecordingRegistry registry;
    expected.module->Init(registry);
    EXPECT_EQ(registry.rows, expected.rows) << expected.rows.front().first;
  }
}

// Handlers called with real stores in a temporary data folder.
class ModuleHandlersTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    std::string error;
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    DBIPAddresses::DBConnect(error);
    ASSERT_EQ(error, "");
    DBHostnames::DBConnect(error);
    ASSERT_EQ(error, "");
    DBUsers::DBConnect(error);
    ASSERT_EQ(error, "");
    FIP.Init(FIPRegistry);
    FHost.Init(FHostRegistry);
    FMain.Init(FMainRegistry);
  }
  void TearDown() override {
    DBUsers::DBDisconnect();
    DBHostnames::DBDisconnect();
    DBIPAddresses::DBDisconnect();
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }

  // Calls the function registered under aName with the parameters of aParams.
  rpc::Value Call(const RecordingRegistry& aRegistry, std::string_view aName, const boost::json::object& aParams) {
    for (size_t i = 0; i < aRegistry.rows.size(); ++i) {
      if (aRegistry.rows[i].first != aName) continue;
      svc::CallContext call;
      call.method = std::string(aName);
      call.params = rpc::Params(&aParams);
      call.peerAddress = "127.0.0.1";
      return aRegistry.handlers[i](call);
    }
    ADD_FAILURE() << "no function " << aName;
    return {};
  }

  TIPServiceDataModule FIP;
  THostnameDataModule FHost;
  TMainServiceDataModule FMain;
  RecordingRegistry FIPRegistry, FHostRegistry, FMainRegistry;
};

TEST_F(ModuleHandlersTest, AccessListFunctions) {
  using boost::json::object;
  EXPECT_EQ(Call(FIPRegistry, "AddIP", {{"IPAddress", R"({"Item":{"IPAddress":"10.","Allowed":false}})"}}),
            rpc::Value(""));
  EXPECT_EQ(Call(FIPRegistry, "AddIP", {{"IPAddress", R"({"Item":{"IPAddress":"10.","Allowed":true}})"}}),
            rpc::Value("Duplicate IP address: 10."));
  EXPECT_EQ(Call(FIPRegistry, "AddIP", {{"IPAddress", R"({"Item":{"IPAddress":"","Allowed":true}})"}}),
            rpc::Value("The IPAddress cannot be blank."));
  EXPECT_EQ(Call(FIPRegistry, "IPCanAccess", {{"IPAddress", ""}}), rpc::Value(true));
  EXPECT_EQ(Call(FIPRegistry, "IPCanAccess", {{"IPAddress", "127.0.0.1"}}), rpc::Value(true));
  EXPECT_EQ(Call(FIPRegistry, "IPCanAccess", {{"IPAddress", "10.1.1.1"}}), rpc::Value(false));
  EXPECT_EQ(Call(FIPRegistry, "DeleteIP", {{"IPAddress", "no-such-pattern"}}), rpc::Value(nullptr));
  EXPECT_EQ(Call(FIPRegistry, "IPGet", {}),
            rpc::Value(R"({"FItems":[{"IPAddress":"127.0.0.1","Allowed":true},{"IPAddress":"10.","Allowed":false}]})"));
  EXPECT_EQ(Call(FIPRegistry, "DeleteIP", {{"IPAddress", "10."}}), rpc::Value(nullptr));
  EXPECT_EQ(FromJSON<IPAddressArray>(Call(FIPRegistry, "IPGet", {}).Text()).Count(), 1);

  EXPECT_EQ(Call(FHostRegistry, "HostnameCanAccess", {{"Hostname", "anything"}}), rpc::Value(true));
  EXPECT_EQ(Call(FHostRegistry, "AddHostname", {{"Hostname", R"({"Item":{"Hostname":"office-","Allowed":true}})"}}),
            rpc::Value(""));
  EXPECT_EQ(Call(FHostRegistry, "AddHostname", {{"Hostname", R"({"Item":{"Hostname":"OFFICE-","Allowed":true}})"}}),
            rpc::Value("Duplicate hostname: OFFICE-"));
  EXPECT_EQ(Call(FHostRegistry, "HostnameCanAccess", {{"Hostname", "Office-12"}}), rpc::Value(true));
  EXPECT_EQ(Call(FHostRegistry, "HostnameCanAccess", {{"Hostname", "home-pc"}}), rpc::Value(false));
  EXPECT_EQ(Call(FHostRegistry, "HostnameGet", {}),
            rpc::Value(R"({"FItems":[{"Hostname":"office-","Allowed":true}]})"));
  EXPECT_EQ(Call(FHostRegistry, "DeleteHostname", {{"Hostname", "Office-"}}), rpc::Value(nullptr));
  EXPECT_EQ(Call(FHostRegistry, "HostnameGet", {}), rpc::Value(R"({"FItems":[]})"));
}

TEST_F(ModuleHandlersTest, BadRecordParametersChangeNothing) {
  using boost::json::object;
  struct Case {
    const RecordingRegistry* registry;
    const char* function;
    object params;
  };
  const std::vector<Case> cases = {
      {&FIPRegistry, "AddIP", {{"IPAddress", "10.0.0.1"}}},
      {&FIPRegistry, "AddIP", {{"IPAddress", R"({"Item":{"IPAddress":"10."}})"}}},  // Allowed missing
      {&FHostRegistry, "AddHostname", {{"Hostname", R"({"Item":[1,2]})"}}},
      {&FMainRegistry, "AddUser", {{"Details", "not json"}}},
      {&FMainRegistry, "ModifyUser", {{"NewDetails", R"({"Item":{"Username":{}}})"}}},
      {&FMainRegistry, "AddGroup", {{"Details", R"({"Item":"g"})"}}},
      {&FMainRegistry, "ModifyGroup", {{"NewDetails", "[]"}}},
      {&FMainRegistry, "AddSecurityProfile", {{"Details", R"({"Item":{"ProfileName":"p"}})"}}},
      {&FMainRegistry, "ModifySecurityProfile", {{"NewDetails", "{"}}},
      {&FMainRegistry, "UploadProfile", {{"ProfileDetails", R"({"Item":{"ProfileName":"p"}})"}, {"PartStatus", 1}}},
  };
  for (const auto& c : cases) {
    try {
      Call(*c.registry, c.function, c.params);
      ADD_FAILURE() << c.function << " accepted " << boost::json::serialize(c.params);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Invalid object") << c.function << " " << boost::json::serialize(c.params);
    }
  }
  EXPECT_EQ(TDBIPAddresses2::Get().Count(), 1);
  EXPECT_EQ(TDBHostnames2::Get().Count(), 0);
  EXPECT_EQ(TDBUsers2::GetUsers().Count(), 1);
  EXPECT_EQ(TDBUsers2::GetGroups().Count(), 0);
  EXPECT_EQ(TDBUsers2::GetSecurityProfiles().Count(), 1);
  EXPECT_EQ(TDBUsers2::GetManagedProfiles().Count(), 0);
}

TEST_F(ModuleHandlersTest, UploadRefusesAnUnknownPartStatus) {
  const std::string profile =
      R"({"Item":{"ProfileName":"P1","ProfileVersion":1,"ProfileGUID":"","ImportSchedule":false,"DeleteProfile":false,"ProfileDesc":""}})";
  for (int status : {-1, 5, 1000}) {
    boost::json::object params{
        {"ProfileDetails", profile}, {"Data", boost::json::object{{"$bytes", "AAEC"}}}, {"PartStatus", status}};
    EXPECT_THROW(Call(FMainRegistry, "UploadProfile", params), std::runtime_error) << status;
  }
  EXPECT_EQ(TDBUsers2::GetManagedProfiles().Count(), 0);
  EXPECT_FALSE(fs::exists(FFolder / kUploadsFolderName / "p1"));
}

}  // namespace
}  // namespace vlm
