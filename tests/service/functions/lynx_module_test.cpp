// The remote-agent functions on real stores in a temporary data folder, called directly
// with the sessions and peer addresses a caller would have.
#include "service/functions/lynx_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "common/hash.h"
#include "model/errors.h"
#include "model/json.h"
#include "model/service_settings.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"
#include "service/stores/users_store.h"
#include "tests/support/https_test_server.h"
#include "tests/service/functions/pe_image_builder.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
namespace fn = wire::fn;
namespace P = wire::param;

// Keeps what the module registers, so that tests can compare the access levels and run the
// handlers directly. Nothing here enforces FAccess: a handler called through FHandlers runs
// whatever its level.
class TRecordingRegistry : public svc::FunctionRegistry {
 public:
  void Register(std::string aName, svc::Access aAccess, svc::Handler aHandler) override {
    FAccess[aName] = aAccess;
    FHandlers[aName] = std::move(aHandler);
  }
  std::map<std::string, svc::Access> FAccess;
  std::map<std::string, svc::Handler> FHandlers;
};

// Every test runs the module against real stores, with one added user, bob. Call builds the
// context that a handler receives, Verify wraps the login call, and Instances and StatusMessages
// read the stores to show what the handler left behind.
class LYNXFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = fs::temp_directory_path() / fmt::format("vlm_lynxfn_{}_{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    SetSettingsFile(FFolder / "settings.ini");
    TServiceSettings::WriteText("SettingsPath", FFolder.string() + "/");
    // The authority and the update address must be in the settings before the module is created,
    // because its updater checks for a new version at once.
    FCA.WriteCertificate((FFolder / "ca.pem").string());
    TServiceSettings::WriteText(kLYNXUpdateCAFileSetting, (FFolder / "ca.pem").string());
    TServiceSettings::WriteText(kLYNXUpdateURLSetting, FServer.URL("localhost", "/v.txt"));
    SetServiceDataFolder(FFolder.string() + "/");
    SetDebugLogFolder(FFolder);
    std::string error;
    // The module is created only after all five stores are open, since its functions and its
    // updater thread use them.
    for (auto connect : {DBStatus::DBConnect, DBIPAddresses::DBConnect, DBHostnames::DBConnect, DBUsers::DBConnect,
                         DBUniqueLYNX::DBConnect}) {
      connect(error);
      ASSERT_EQ(error, "");
    }
    // bob has the AllAccess profile but is no administrator, which separates the two in the login
    // results. The admin account with an empty password is there without being added.
    UserStruct bob;
    bob.Item.Username = "bob";
    bob.Item.ClearPassword = "secret";
    bob.Item.SecurityProfile = "AllAccess";
    ASSERT_EQ(TDBUsers2::AddUser(bob), "");
    FModule = std::make_unique<TLYNXDataModule>(TLYNXUpdaterTiming{.WakeInterval = std::chrono::minutes(10)});
    // Waiting for the first pass keeps its status entries and pass count from mixing with what a
    // test does next. The ten minute interval then keeps the thread asleep until it is asked.
    ASSERT_TRUE(FModule->Updater().WaitForPasses(1, std::chrono::seconds(60)));  // its check at start
    FModule->Init(FRegistry);
  }
  void TearDown() override {
    // The module goes first, and its updater thread with it, so nothing uses the stores while they
    // are disconnected in the reverse of their opening order.
    FModule.reset();
    for (auto disconnect : {DBUniqueLYNX::DBDisconnect, DBUsers::DBDisconnect, DBHostnames::DBDisconnect,
                            DBIPAddresses::DBDisconnect, DBStatus::DBDisconnect})
      disconnect();
    CloseDebugLog();
    fs::remove_all(FFolder);
  }

  // Runs a registered handler on the test's own thread. Exceptions from the handler reach the test
  // unchanged, and a name that was never registered makes at() throw.
  rpc::Value Call(const wire::Function& aFunction, boost::json::object aParams, const std::string& aPeer = "127.0.0.1",
                  std::shared_ptr<svc::Session> aSession = nullptr) {
    const std::string name(aFunction.name);
    svc::CallContext call;
    call.method = name;
    // The parameters are handed over by address; aParams is this function's own copy and lives
    // until the handler has returned.
    call.params = rpc::Params(&aParams);
    call.peerAddress = aPeer;
    call.session = std::move(aSession);
    return FRegistry.FHandlers.at(name)(call);
  }
  // The description includes the peer address, so a test can tell from the stored instance which
  // call wrote it last.
  LoginResultRecord Verify(const std::string& aUser, const std::string& aPassword, const std::string& aID,
                           const std::string& aPeer = "127.0.0.1", std::shared_ptr<svc::Session> aSession = nullptr) {
    const rpc::Value reply = Call(fn::Verify,
                                  {{P::Username.name, aUser},
                                   {P::Password.name, aPassword},
                                   {P::UniqueID.name, aID},
                                   {P::Description.name, "agent on " + aPeer}},
                                  aPeer, std::move(aSession));
    return FromJSON<LoginResult>(reply.Text()).Item;
  }
  static std::vector<UniqueLYNXStructRecord> Instances() { return TDBUniqueLYNX2::GetUniqueIDs().Items(); }
  static std::vector<std::string> StatusMessages() {
    std::vector<std::string> all;
    for (const auto& s : TDBStatus2::Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical)) all.push_back(s.StatusMessage);
    return all;
  }
  // Compares whole messages, so the expected text must include the session tag wherever the entry
  // has one.
  static bool Logged(const std::string& aMessage) {
    const auto all = StatusMessages();
    return std::find(all.begin(), all.end(), aMessage) != all.end();
  }

  fs::path FFolder;
  test::TTestCA FCA;
  // Needs FCA for its certificate, so it must stay declared after it; members are initialised in
  // the order of declaration.
  test::THttpsTestServer FServer{FCA.Issue("DNS:localhost")};
  TRecordingRegistry FRegistry;
  std::unique_ptr<TLYNXDataModule> FModule;
};

TEST_F(LYNXFunctions, RegistersItsDeclaredFunctions) {
  const std::vector<wire::Function> functions = {
      fn::Verify,           fn::UploadLYNXInstaller, fn::CheckLYNXVersion,       fn::GetUniqueLYNX,
      fn::DeleteUniqueLYNX, fn::EditUniqueLYNX,      fn::CheckForNewLYNXVersion, fn::DownloadIgnoreNewLYNXVersion};
  std::map<std::string, svc::Access> expected;
  for (const wire::Function& function : functions) expected.emplace(function.name, function.access);
  // Comparing the whole maps catches a missing function, an extra one and a wrong access level
  // alike.
  EXPECT_EQ(FRegistry.FAccess, expected);
}

TEST_F(LYNXFunctions, VerifyChecksCredentialsAndRegistersTheInstance) {
  const std::string host = TDBHostnames2::IPToHostname("127.0.0.1");
  auto session = std::make_shared<svc::Session>("0123456789abcdef0123456789abcdef");
  // Covers both accounts with a valid password, a wrong password, an unknown user, and ProbeAcc,
  // which is refused like the others but must leave no trace in the status log.
  struct Case {
    const char* user;
    const char* password;
    bool success;
    bool admin;
  } cases[] = {
      {"admin", "", true, true},     {"bob", "secret", true, false},         {"bob", "wrong", false, false},
      {"nobody", "x", false, false}, {"ProbeAcc", "anything", false, false},
  };
  for (const Case& c : cases) {
    const LoginResultRecord r = Verify(c.user, c.password, fmt::format("{}-box", c.user), "127.0.0.1", session);
    EXPECT_EQ(r.Success, c.success) << c.user << "/" << c.password;
    EXPECT_EQ(r.IsAdmin, c.admin) << c.user;
    EXPECT_EQ(r.Security.ProfileName, c.success ? "AllAccess" : "") << c.user;
  }
  const auto agents = Instances();
  // Five calls make two instances, admin-box and bob-box. The later failed attempt for bob-box
  // neither adds one nor removes the one already there.
  ASSERT_EQ(agents.size(), 2u);  // only the verified ones
  for (const auto& agent : agents) {
    EXPECT_TRUE(agent.UniqueID == "admin-box" || agent.UniqueID == "bob-box") << agent.UniqueID;
    EXPECT_EQ(agent.FromIP, "127.0.0.1");
    EXPECT_EQ(agent.Description, "agent on 127.0.0.1");
  }
  // Log entries carry a tag derived from the session ID, not the ID itself.
  const std::string sid = "[" + SecretLogTag(session->ID()) + "] ";
  EXPECT_TRUE(Logged(sid + fmt::format("Login [{}][127.0.0.1] using username [bob].", host)));
  EXPECT_TRUE(
      Logged(sid + fmt::format("Failed login attempt from IP address [127.0.0.1][{}] using username [bob]", host)));
  EXPECT_TRUE(
      Logged(sid + fmt::format("Failed login attempt from IP address [127.0.0.1][{}] using username [nobody]", host)));
  for (const auto& message : StatusMessages()) EXPECT_EQ(message.find("ProbeAcc"), std::string::npos) << message;
  // Verify opens no login: the session stays without a user.
  EXPECT_EQ(session->Value(svc::kSessionUsername), "");

  // Without a session the entries carry "?".
  Verify("nobody", "x", "n", "127.0.0.1");
  EXPECT_TRUE(
      Logged(fmt::format("[?] Failed login attempt from IP address [127.0.0.1][{}] using username [nobody]", host)));
}

TEST_F(LYNXFunctions, VerifyFromASecondAddressRefreshesTheInstanceAndKeepsTheNote) {
  ASSERT_EQ(TDBIPAddresses2::AddIP("10.", true), "");
  ASSERT_TRUE(Verify("bob", "secret", "Box-7").Success);
  // The instance registered itself as Box-7; finding it as box-7 shows that the ID is matched
  // without regard to letter case.
  EXPECT_EQ(Call(fn::EditUniqueLYNX, {{P::UniqueID.name, "box-7"}, {P::UserDescription.name, "in the lab"}}).Text(),
            "");
  const double first = Instances()[0].LastAccessDate;
  ASSERT_TRUE(Verify("bob", "secret", "BOX-7", "10.0.0.7").Success);
  const auto agents = Instances();
  // BOX-7 from another address is the same instance. The address and the description follow the
  // latest call, while the first spelling of the ID and the administrator's note stay.
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].UniqueID, "Box-7");
  EXPECT_EQ(agents[0].FromIP, "10.0.0.7");
  EXPECT_EQ(agents[0].Description, "agent on 10.0.0.7");
  EXPECT_EQ(agents[0].UserDescription, "in the lab");
  // Equal times are accepted, because both calls can fall within one tick of the clock.
  EXPECT_GE(agents[0].LastAccessDate, first);
}

TEST_F(LYNXFunctions, VerifyFromABannedAddressLooksNoFurther) {
  const std::string host = TDBHostnames2::IPToHostname("127.0.0.1");
  if (host.empty()) GTEST_SKIP() << "127.0.0.1 has no name on this machine";
  TDBIPAddresses2::DeleteIP("127.0.0.1");
  ASSERT_EQ(TDBIPAddresses2::AddIP("10.", true), "");
  ASSERT_EQ(TDBHostnames2::AddHostname("office-", true), "");
  // The empty password is the right one for admin, so its refusal shows that the address decides
  // before the credentials do.
  for (const char* password : {"", "wrong"}) {
    EXPECT_EQ(Verify("admin", password, "x"), LoginResultRecord{});
  }
  EXPECT_TRUE(Instances().empty());
  EXPECT_TRUE(Logged(
      fmt::format("Login attempt from banned hostname or IP address [{}][127.0.0.1] using username [admin]", host)));
  // A wrong password would normally log a failed attempt; its absence shows that the password was
  // not looked at.
  for (const auto& message : StatusMessages())
    EXPECT_EQ(message.find("Failed login attempt"), std::string::npos) << message;
}

TEST_F(LYNXFunctions, AdministratorsListEditAndDeleteInstances) {
  ASSERT_TRUE(Verify("admin", "", "one").Success);
  // One account may register several instances; the ID tells them apart, not the user.
  ASSERT_TRUE(Verify("admin", "", "two").Success);
  const auto list = FromJSON<UniqueLYNXArray>(Call(fn::GetUniqueLYNX, {}).Text());
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0].UniqueID, "one");
  // Dates count in days, so this allows two milliseconds (2 / 86400000) for what the JSON text may
  // round off.
  EXPECT_NEAR(list[0].LastAccessDate, Instances()[0].LastAccessDate, 1.0 / 86400000 * 2);

  // Editing an unknown ID answers with an error text, where success is an empty one. Deleting an
  // unknown ID, just below, still answers true.
  EXPECT_EQ(Call(fn::EditUniqueLYNX, {{P::UniqueID.name, "ghost"}, {P::UserDescription.name, "x"}}).Text(),
            "User description cannot be updated because UniqueID does not exist: ghost");
  EXPECT_TRUE(Call(fn::DeleteUniqueLYNX, {{P::UniqueID.name, "ghost"}}).Boolean());
  EXPECT_TRUE(Call(fn::DeleteUniqueLYNX, {{P::UniqueID.name, "ONE"}}).Boolean());
  ASSERT_EQ(Instances().size(), 1u);
  EXPECT_EQ(Instances()[0].UniqueID, "two");
}

TEST_F(LYNXFunctions, InstallerVersionPartsAndUpdateRequests) {
  // Without an installer the version is all zeros, not an error.
  EXPECT_EQ(FromJSON<VersionResult>(Call(fn::CheckLYNXVersion, {}).Text()).Item, VersionRecord{});
  const std::string installer = test::BuildPEImage({.major = 4, .minor = 1, .release = 0, .build = 12});
  std::ofstream(FFolder / kLYNXInstallerFileName, std::ios::binary) << installer;
  EXPECT_EQ(FromJSON<VersionResult>(Call(fn::CheckLYNXVersion, {}).Text()).Item, (VersionRecord{4, 1, 0, 12}));

  const rpc::Value part =
      Call(fn::UploadLYNXInstaller, {{P::PartNum.name, 1}, {P::PartSize.name, "100"}});  // text read as a number
  // Part 1 of size 100 is the first 100 bytes, and what remains is the file size less those 100.
  EXPECT_EQ(part.Member("data")->ByteArray(), installer.substr(0, 100));
  EXPECT_EQ(part.Member("remaining")->Integer(), std::int64_t(installer.size()) - 100);

  FServer.Set("/v.txt", {200, "Version=4.2\r\nURL=https://localhost/x\r\nMD5Hash=00\r\n"});
  const auto offer = FromJSON<NewLYNXVersionResult>(Call(fn::CheckForNewLYNXVersion, {}).Text()).Item;
  EXPECT_EQ(offer.NewVersion, "4.2");
  EXPECT_EQ(offer.InfoMsg, "A new version [4.2] for Velmora Lynx is available. Your current version is [4.1.0.12].");

  // A failed check leaves the handler as an exception with the full text, not as a reply with an
  // empty version.
  FServer.Set("/v.txt", {503, ""});
  try {
    Call(fn::CheckForNewLYNXVersion, {});
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        "Error while checking for Velmora Lynx update: Inaccessible version file [HTTP/1.1 503 Service Unavailable]");
  }

  // Ignoring takes effect within the call, so the setting can be read at once without waiting for
  // the updater.
  EXPECT_TRUE(Call(fn::DownloadIgnoreNewLYNXVersion, {{P::IgnoreNewLYNXVersion.name, "4.2"}}).IsNull());
  EXPECT_EQ(TServiceSettings::GetIgnoreLYNXVersion(), "4.2");
  // Read before the request, so that the pass doing the download cannot already be included in the
  // count.
  const auto passes = FModule->Updater().Passes();
  EXPECT_TRUE(Call(fn::DownloadIgnoreNewLYNXVersion, {{P::IgnoreNewLYNXVersion.name, ""}}).IsNull());
  ASSERT_TRUE(FModule->Updater().WaitForPasses(passes + 1, std::chrono::seconds(60)));
  // The version file still answers 503, so the download stops there. The entry is matched whole
  // and has no "Error while checking" prefix, unlike the failure of a check.
  EXPECT_TRUE(Logged("Inaccessible version file [HTTP/1.1 503 Service Unavailable]"));
}

}  // namespace
}  // namespace vlm
