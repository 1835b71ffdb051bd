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
namespace fn = wire::fn;
namespace P = wire::param;

// Keeps what a module registers, in order.
class RecordingRegistry : public svc::FunctionRegistry {
 public:
  // Splits a registration over two vectors at the same index, so rows[i] always describes
  // handlers[i]. Names and access rights stay apart from the handlers because a row can be
  // compared with ==, while a stored callable cannot.
  void Register(std::string name, Access access, svc::Handler handler) override {
    rows.emplace_back(std::move(name), access);
    handlers.push_back(std::move(handler));
  }
  std::vector<std::pair<std::string, Access>> rows;
  std::vector<svc::Handler> handlers;
};

using test::ConfigOnlyCore;

// Fails when a module registers a function too many or too few, in another order, or with an
// access right other than the one its wire declaration carries.
TEST(FunctionModules, RegisterTheirDeclaredFunctions) {
  ConfigOnlyCore core;
  // Holds a unique_ptr and is therefore move-only, which is why the table is filled with push_back
  // of temporaries: a braced initializer list would have to copy its elements.
  struct Expected {
    std::unique_ptr<svc::FunctionModule> module;
    std::vector<wire::Function> functions;
  };
  std::vector<Expected> table;
  table.push_back({std::make_unique<THostnameDataModule>(core),
                   {fn::AddHostname, fn::DeleteHostname, fn::HostnameCanAccess, fn::HostnameGet}});
  table.push_back(
      {std::make_unique<TIPServiceDataModule>(core), {fn::AddIP, fn::DeleteIP, fn::IPCanAccess, fn::IPGet}});
  table.push_back({std::make_unique<TLoginDataModule>(core), {fn::Login, fn::LoginEx, fn::Logout, fn::Version}});
  table.push_back({std::make_unique<TMainServiceDataModule>(core),
                   {fn::AddUser,
                    fn::DeleteUser,
                    fn::GetUsers,
                    fn::ModifyUser,
                    fn::AddGroup,
                    fn::DeleteGroup,
                    fn::ModifyGroup,
                    fn::GetGroups,
                    fn::AddUserToGroup,
                    fn::DeleteUserFromGroup,
                    fn::UsersGroups,
                    fn::GroupsUsers,
                    fn::AddProfileToGroup,
                    fn::DeleteProfileFromGroup,
                    fn::ProfilesGroups,
                    fn::GroupsProfiles,
                    fn::AddSecurityProfile,
                    fn::DeleteSecurityProfile,
                    fn::ModifySecurityProfile,
                    fn::GetSecurityProfiles,
                    fn::GetManagedProfiles,
                    fn::DownloadProfile,
                    fn::UploadProfile,
                    fn::GetProfileSize,
                    fn::GetProfileGUID,
                    fn::MarkProfileForDeletion,
                    fn::DeleteProfile,
                    fn::UsersProfiles,
                    fn::UsersProfiles2,
                    fn::Backup}});
  table.push_back({std::make_unique<TSessionDataModule>(core), {fn::MySessionID, fn::GetSessions}});
  table.push_back({std::make_unique<TAuditDataModule>(core), {fn::GetAudit}});

  // Each module gets a fresh registry, so the rows compared below come from that module alone.
  for (auto& expected : table) {
    RecordingRegistry registry;
    expected.module->Init(registry);
    std::vector<std::pair<std::string, Access>> rows;
    for (const wire::Function& function : expected.functions) rows.emplace_back(function.name, function.access);
    // Vector equality covers count, order, name and access at once. The first function's name
    // tells which module failed, as the loop itself prints nothing.
    EXPECT_EQ(registry.rows, rows) << expected.functions.front().name;
  }
}

// Handlers called with real stores in a temporary data folder.
class ModuleHandlersTest : public test::TStoreTest {
 protected:
  // The base fixture goes first, then the stores are opened, and the modules are initialised last,
  // so no handler exists before its store is connected. All connects report into the same string,
  // so it is checked after each one; a failed ASSERT leaves SetUp at that point.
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
    // Every module has its own registry here, so Call has to be given the registry that belongs to
    // the function.
    FIP.Init(FIPRegistry);
    FHost.Init(FHostRegistry);
    FMain.Init(FMainRegistry);
  }
  // Closes the stores in the reverse order of SetUp and before the base fixture's own teardown.
  void TearDown() override {
    DBUsers::DBDisconnect();
    DBHostnames::DBDisconnect();
    DBIPAddresses::DBDisconnect();
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }

  // Calls the function registered under aName with the parameters of aParams.
  rpc::Value Call(const RecordingRegistry& aRegistry, const wire::Function& aFunction,
                  const boost::json::object& aParams) {
    // Linear search by name; the first match wins, and its index selects the handler from the
    // parallel vector.
    for (size_t i = 0; i < aRegistry.rows.size(); ++i) {
      if (aRegistry.rows[i].first != aFunction.name) continue;
      svc::CallContext call;
      call.method = std::string(aFunction.name);
      // Only the address of aParams is handed over, so the object has to outlive the handler call.
      // A temporary written in the caller's argument list does, since it lives until the end of
      // that full expression.
      call.params = rpc::Params(&aParams);
      call.peerAddress = "127.0.0.1";
      // Nothing is caught here: an exception thrown by a handler reaches the test, which the tests
      // for refused parameters depend on.
      return svc::AnswerOf(call, aRegistry.handlers[i](call));
    }
    // A missing function is recorded as a failure and a default value is returned, so the test
    // carries on instead of crashing.
    ADD_FAILURE() << "no function " << aFunction.name;
    return {};
  }

  // The modules are declared before the registries on purpose: members are destroyed in reverse
  // order, so the registered handlers go away before the modules they were taken from.
  TIPServiceDataModule FIP;
  THostnameDataModule FHost;
  TMainServiceDataModule FMain;
  RecordingRegistry FIPRegistry, FHostRegistry, FMainRegistry;
};

// The calls build on each other: each expectation depends on the entries that earlier calls left
// in the store, so the order of the statements matters.
TEST_F(ModuleHandlersTest, AccessListFunctions) {
  using boost::json::object;
  // The record travels as JSON text inside a string parameter, wrapped in an "Item" object. An
  // empty answer means that it was added; a refusal is answered with its message rather than
  // thrown.
  EXPECT_EQ(Call(FIPRegistry, fn::AddIP, {{P::IPAddress.name, R"({"Item":{"IPAddress":"10.","Allowed":false}})"}}),
            rpc::Value(""));
  // Only the pattern decides what is a duplicate: the entry is refused although Allowed differs,
  // and the listing below shows that the stored value is still false.
  EXPECT_EQ(Call(FIPRegistry, fn::AddIP, {{P::IPAddress.name, R"({"Item":{"IPAddress":"10.","Allowed":true}})"}}),
            rpc::Value("Duplicate IP address: 10."));
  EXPECT_EQ(Call(FIPRegistry, fn::AddIP, {{P::IPAddress.name, R"({"Item":{"IPAddress":"","Allowed":true}})"}}),
            rpc::Value("The IPAddress cannot be blank."));
  // A blank address is let in, even though a blank one cannot be added to the list.
  EXPECT_EQ(Call(FIPRegistry, fn::IPCanAccess, {{P::IPAddress.name, ""}}), rpc::Value(true));
  EXPECT_EQ(Call(FIPRegistry, fn::IPCanAccess, {{P::IPAddress.name, "127.0.0.1"}}), rpc::Value(true));
  EXPECT_EQ(Call(FIPRegistry, fn::IPCanAccess, {{P::IPAddress.name, "10.1.1.1"}}), rpc::Value(false));
  // Deleting an unknown pattern answers null, just like the successful deletion further down, so a
  // caller cannot tell the two apart by the answer.
  EXPECT_EQ(Call(FIPRegistry, fn::DeleteIP, {{P::IPAddress.name, "no-such-pattern"}}), rpc::Value(nullptr));
  EXPECT_EQ(Call(FIPRegistry, fn::IPGet, {}),
            rpc::Value(R"({"FItems":[{"IPAddress":"127.0.0.1","Allowed":true},{"IPAddress":"10.","Allowed":false}]})"));
  EXPECT_EQ(Call(FIPRegistry, fn::DeleteIP, {{P::IPAddress.name, "10."}}), rpc::Value(nullptr));
  EXPECT_EQ(FromJSON<IPAddressArray>(Call(FIPRegistry, fn::IPGet, {}).Text()).Count(), 1);

  // With an empty list any host name may connect. Once "office-" is stored as allowed, a name that
  // matches no entry is refused, as "home-pc" shows below.
  EXPECT_EQ(Call(FHostRegistry, fn::HostnameCanAccess, {{P::Hostname.name, "anything"}}), rpc::Value(true));
  EXPECT_EQ(
      Call(FHostRegistry, fn::AddHostname, {{P::Hostname.name, R"({"Item":{"Hostname":"office-","Allowed":true}})"}}),
      rpc::Value(""));
  // Host names are compared without regard to case, so OFFICE- collides with office-. The message
  // repeats the spelling that was sent, not the stored one.
  EXPECT_EQ(
      Call(FHostRegistry, fn::AddHostname, {{P::Hostname.name, R"({"Item":{"Hostname":"OFFICE-","Allowed":true}})"}}),
      rpc::Value("Duplicate hostname: OFFICE-"));
  // "Office-12" matches the stored "office-" as a prefix and regardless of case.
  EXPECT_EQ(Call(FHostRegistry, fn::HostnameCanAccess, {{P::Hostname.name, "Office-12"}}), rpc::Value(true));
  EXPECT_EQ(Call(FHostRegistry, fn::HostnameCanAccess, {{P::Hostname.name, "home-pc"}}), rpc::Value(false));
  EXPECT_EQ(Call(FHostRegistry, fn::HostnameGet, {}),
            rpc::Value(R"({"FItems":[{"Hostname":"office-","Allowed":true}]})"));
  // Deletion ignores case as well: "Office-" removes "office-", and the listing is empty
  // afterwards.
  EXPECT_EQ(Call(FHostRegistry, fn::DeleteHostname, {{P::Hostname.name, "Office-"}}), rpc::Value(nullptr));
  EXPECT_EQ(Call(FHostRegistry, fn::HostnameGet, {}), rpc::Value(R"({"FItems":[]})"));
}

TEST_F(ModuleHandlersTest, BadRecordParametersChangeNothing) {
  using boost::json::object;
  struct Case {
    const RecordingRegistry* registry;
    wire::Function function;
    object params;
  };
  // The cases range from text that is no JSON or is cut off, through an Item of the wrong type, to
  // an Item lacking required fields. An incomplete record has to be refused as a whole, not filled
  // up with defaults.
  const std::vector<Case> cases = {
      {&FIPRegistry, fn::AddIP, {{P::IPAddress.name, "10.0.0.1"}}},
      {&FIPRegistry, fn::AddIP, {{P::IPAddress.name, R"({"Item":{"IPAddress":"10."}})"}}},  // Allowed missing
      {&FHostRegistry, fn::AddHostname, {{P::Hostname.name, R"({"Item":[1,2]})"}}},
      {&FMainRegistry, fn::AddUser, {{P::Details.name, "not json"}}},
      {&FMainRegistry, fn::ModifyUser, {{P::NewDetails.name, R"({"Item":{"Username":{}}})"}}},
      {&FMainRegistry, fn::AddGroup, {{P::Details.name, R"({"Item":"g"})"}}},
      {&FMainRegistry, fn::ModifyGroup, {{P::NewDetails.name, "[]"}}},
      {&FMainRegistry, fn::AddSecurityProfile, {{P::Details.name, R"({"Item":{"ProfileName":"p"}})"}}},
      {&FMainRegistry, fn::ModifySecurityProfile, {{P::NewDetails.name, "{"}}},
      {&FMainRegistry,
       fn::UploadProfile,
       {{P::ProfileDetails.name, R"({"Item":{"ProfileName":"p"}})"}, {P::PartStatus.name, 1}}},
  };
  for (const auto& c : cases) {
    try {
      Call(*c.registry, c.function, c.params);
      // Reached only when the handler did not throw. ADD_FAILURE is not fatal and throws nothing,
      // so the remaining cases still run.
      ADD_FAILURE() << c.function.name << " accepted " << boost::json::serialize(c.params);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Invalid object") << c.function.name << " " << boost::json::serialize(c.params);
    }
  }
  // The counts are those of freshly connected stores: one address, one user and one security
  // profile exist from the start, and the other lists are empty. Any other number means that a
  // refused record was partly stored.
  EXPECT_EQ(TDBIPAddresses2::Get().Count(), 1);
  EXPECT_EQ(TDBHostnames2::Get().Count(), 0);
  EXPECT_EQ(TDBUsers2::GetUsers().Count(), 1);
  EXPECT_EQ(TDBUsers2::GetGroups().Count(), 0);
  EXPECT_EQ(TDBUsers2::GetSecurityProfiles().Count(), 1);
  EXPECT_EQ(TDBUsers2::GetManagedProfiles().Count(), 0);
}

TEST_F(ModuleHandlersTest, UploadRefusesAnUnknownPartStatus) {
  // The profile record is complete, so the part status is the only thing left for the upload to
  // refuse.
  const std::string profile =
      R"({"Item":{"ProfileName":"P1","ProfileVersion":1,"ProfileGUID":"","ImportSchedule":false,"DeleteProfile":false,"ProfileDesc":""}})";
  for (int status : {-1, 5, 1000}) {
    boost::json::object params{{P::ProfileDetails.name, profile},
                               {P::Data.name, boost::json::object{{"$bytes", "AAEC"}}},
                               {P::PartStatus.name, status}};
    EXPECT_THROW(Call(FMainRegistry, fn::UploadProfile, params), std::runtime_error) << status;
  }
  // The refusal has to come before any side effect: neither a profile entry nor an upload folder
  // may remain. The folder looked for is the lower-case form of the profile name, p1 for P1.
  EXPECT_EQ(TDBUsers2::GetManagedProfiles().Count(), 0);
  EXPECT_FALSE(fs::exists(FFolder / kUploadsFolderName / "p1"));
}

}  // namespace
}  // namespace vlm
