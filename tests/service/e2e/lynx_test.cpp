// Remote agents against the real service: Verify with registration and refresh from two
// addresses, the administrators' instance functions, and the agent installer fetched from
// a loopback HTTPS update server and handed out in parts.
#include "tests/support/service_process.h"

#include "common/hash.h"
#include "model/json.h"
#include "model/wrappers.h"
#include "tests/support/https_test_server.h"
#include "tests/service/functions/pe_image_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// These two paths are used twice: to publish the answers on the test server, and to build the
// addresses that the service and the version text are given. Both uses must stay the same or the
// fetch finds nothing.
constexpr const char* kVersionPath = "/velmora/velmoralynx-v-check.txt";
constexpr const char* kInstallerPath = "/dl/VelmoraLynx_Setup.exe";

// Decodes the reply even when the credentials are refused, so a failed verification reaches the
// caller as Success being false. The address registered for the instance comes from aClient's
// connection, which is why the tests pass clients bound to different loopback addresses.
LoginResultRecord Verify(RpcClient& aClient, const std::string& aUser, const std::string& aPassword,
                         const std::string& aID, const std::string& aDescription = "agent") {
  return FromJSON<LoginResult>(aClient
                                   .Result(fn::Verify, {P::Username(aUser), P::Password(aPassword), P::UniqueID(aID),
                                                        P::Description(aDescription)})
                                   .Text())
      .Item;
}

bool AnyContains(const std::vector<std::string>& aTexts, const std::string& aPart) {
  return std::any_of(aTexts.begin(), aTexts.end(),
                     [&](const std::string& t) { return t.find(aPart) != std::string::npos; });
}

// Asks until the condition holds (the service works on its own thread) or a minute passed.
bool Eventually(const std::function<bool()>& aCondition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The deadline is looked at only between attempts, so a slow aCondition can run past the minute.
  // There is no pause, so a condition that asks the service does so again as soon as the last
  // answer is in.
  while (std::chrono::steady_clock::now() < giveUp)
    if (aCondition()) return true;
  return false;
}

std::vector<UniqueLYNXStructRecord> Instances(RpcClient& aAdmin) {
  return FromJSON<UniqueLYNXArray>(aAdmin.Result(fn::GetUniqueLYNX).Text()).Items();
}

TEST(LYNXE2E, AgentsVerifyAndRegisterAndAdministratorsManageThem) {
  ServiceProcess service;
  RpcClient agent = service.Client();
  const LoginResultRecord verified = Verify(agent, "admin", "", "Agent-A", "front desk");
  EXPECT_TRUE(verified.Success);
  EXPECT_TRUE(verified.IsAdmin);
  EXPECT_EQ(verified.Security.ProfileName, "AllAccess");

  RpcClient admin = service.Client();
  ASSERT_TRUE(
      FromJSON<LoginResult>(admin.Result(fn::Login, {P::Username("admin"), P::Password("")}).Text()).Item.Success);
  auto list = Instances(admin);
  // This has to stop the test on failure, since list[0] below would otherwise read past the end of
  // an empty list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UniqueID, "Agent-A");
  EXPECT_EQ(list[0].FromIP, "127.0.0.1");
  EXPECT_EQ(list[0].Description, "front desk");
  // The instance registered as "Agent-A" is addressed as "agent-a": identifiers are matched
  // without regard to case.
  EXPECT_EQ(admin.Result(fn::EditUniqueLYNX, {P::UniqueID("agent-a"), P::UserDescription("reception PC")}),
            rpc::Value(""));

  // The same instance from the IPv6 loopback address: refreshed, the note kept.
  RpcClient agent6("::1", service.Port());
  // A third spelling of the identifier must still find the same row; a second row would make the
  // count below 2. The agent's own description is replaced, while the administrators'
  // UserDescription survives.
  EXPECT_TRUE(Verify(agent6, "admin", "", "AGENT-A", "front desk, new").Success);
  list = Instances(admin);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].FromIP, "::1");
  EXPECT_EQ(list[0].Description, "front desk, new");
  EXPECT_EQ(list[0].UserDescription, "reception PC");

  // Failures: the probe user leaves no trace, a wrong password does; neither registers.
  UserStruct bob;
  bob.Item.Username = "bob";
  bob.Item.ClearPassword = "pw";
  // The profile has the same name as the administrator's, so the refusals bob meets further down
  // cannot be put down to a lesser profile.
  bob.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(ToJSON(bob))}), rpc::Value(""));
  EXPECT_FALSE(Verify(agent, "ProbeAcc", "whatever", "probe").Success);
  EXPECT_FALSE(Verify(agent, "bob", "wrong", "bob-box").Success);
  // Still only Agent-A: a row for "probe" or "bob-box" would raise the count.
  EXPECT_EQ(Instances(admin).size(), 1u);
  const auto status = StatusMessages(admin);
  EXPECT_FALSE(AnyContains(status, "ProbeAcc"));
  EXPECT_TRUE(AnyContains(status, "] Failed login attempt from IP address [127.0.0.1]["));
  // Searching for an empty text succeeds in every string, so without this guard a missing session
  // ID would make the next check fail for the wrong reason.
  ASSERT_FALSE(agent.SessionID().empty());
  EXPECT_FALSE(AnyContains(status, agent.SessionID()));
  EXPECT_TRUE(AnyContains(status, "using username [bob]"));
  // Verify opened no login on the agent's session.
  EXPECT_EQ(agent.Error(fn::GetUniqueLYNX), "You must login first or your session has expired");

  // An ordinary user may verify but not administer instances.
  RpcClient bobClient = service.Client();
  // This registers bob-box, the row expected to remain at the end. The separate Login that follows
  // is needed because Verify leaves the session logged out, and the calls below would then be
  // refused for that instead.
  EXPECT_TRUE(Verify(bobClient, "bob", "pw", "bob-box").Success);
  ASSERT_TRUE(
      FromJSON<LoginResult>(bobClient.Result(fn::Login, {P::Username("bob"), P::Password("pw")}).Text()).Item.Success);
  for (const wire::Function& function :
       std::initializer_list<wire::Function>{fn::GetUniqueLYNX, fn::DeleteUniqueLYNX, fn::EditUniqueLYNX,
                                             fn::CheckForNewLYNXVersion, fn::DownloadIgnoreNewLYNXVersion}) {
    // The calls carry no parameters, so the refusal must come before a missing UniqueID is
    // complained about.
    EXPECT_EQ(bobClient.Error(function),
              fmt::format("You must be an administrator to use this function ({}) of the server", function.name));
  }

  EXPECT_EQ(admin.Result(fn::DeleteUniqueLYNX, {P::UniqueID("agent-a")}), rpc::Value(true));
  // Deleting an instance that is already gone also answers true, so the result does not tell
  // whether a row was removed.
  EXPECT_EQ(admin.Result(fn::DeleteUniqueLYNX, {P::UniqueID("agent-a")}), rpc::Value(true));
  list = Instances(admin);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UniqueID, "bob-box");
}

TEST(LYNXE2E, InstallerIsFetchedFromTheUpdateServerAndHandedOutInParts) {
  TTestCA ca;
  THttpsTestServer updates(ca.Issue("DNS:localhost,IP:127.0.0.1"));
  std::string installer = BuildPEImage({.major = 1, .minor = 0, .release = 0, .build = 0});
  // Pads the image to a size that is no multiple of the part size used below, which gives two full
  // parts and a short one. The hash in the version text must be taken after this step, over the
  // padded bytes.
  installer.resize(2500000, '\x5A');
  // Both answers must be in place before the service starts, because it looks for a new version at
  // its start.
  updates.Set(kVersionPath, {200, fmt::format("Version=1.0.0.0\r\nURL={}\r\nMD5Hash={}\r\n",
                                              updates.URL("localhost", kInstallerPath), MD5Hex(installer))});
  updates.Set(kInstallerPath, {200, installer});

  // Declared before the service so that it is destroyed after it: the CA file stays readable for
  // as long as the service runs.
  TempDir caDir;
  ca.WriteCertificate((caDir / "ca.pem").string());
  ServiceProcess service({.settings = {{"LYNXUpdateURL", updates.URL("localhost", kVersionPath)},
                                       {"LYNXUpdateCAFile", (caDir / "ca.pem").string()}}});
  RpcClient agent = service.Client();
  RpcClient admin = service.Client();
  ASSERT_TRUE(
      FromJSON<LoginResult>(admin.Result(fn::Login, {P::Username("admin"), P::Password("")}).Text()).Item.Success);

  // The check at start announces the offer.
  EXPECT_TRUE(Eventually([&] {
    return AnyContains(StatusMessages(admin),
                       "A new version [1.0.0.0] for Velmora Lynx is available. Your current version is [N/A].");
  }));
  // An offer alone gives agents nothing: until the installer has been downloaded they see the
  // default version record.
  EXPECT_EQ(FromJSON<VersionResult>(agent.Result(fn::CheckLYNXVersion).Text()).Item, VersionRecord{});
  const auto offer = FromJSON<NewLYNXVersionResult>(admin.Result(fn::CheckForNewLYNXVersion).Text()).Item;
  EXPECT_EQ(offer.NewVersion, "1.0.0.0");
  EXPECT_EQ(offer.InfoMsg, "A new version [1.0.0.0] for Velmora Lynx is available. Your current version is [N/A].");

  // The reply does not wait for the download, so the test waits for the status message before it
  // asks for the new version.
  EXPECT_EQ(admin.Result(fn::DownloadIgnoreNewLYNXVersion, {P::IgnoreNewLYNXVersion("")}), rpc::Value(nullptr));
  EXPECT_TRUE(Eventually(
      [&] { return AnyContains(StatusMessages(admin), "Version 1.0.0.0 of Velmora Lynx has been downloaded"); }));
  EXPECT_EQ(FromJSON<VersionResult>(agent.Result(fn::CheckLYNXVersion).Text()).Item, (VersionRecord{1, 0, 0, 0}));

  // Parts count from 1, and remaining is the file size less the part's start offset and the bytes
  // sent. Part 3 starts at 2097152 and sends 402848, which leaves 0. Part 4 starts at 3145728,
  // past the end, and sends nothing: 2500000 - 3145728 = -645728. The hash comes only once
  // remaining is no longer positive.
  struct Part {
    std::int64_t part;
    std::size_t bytes;
    std::int64_t remaining;
    bool hash;
  } parts[] = {{1, 1048576, 1451424, false}, {2, 1048576, 402848, false}, {3, 402848, 0, true}, {4, 0, -645728, true}};
  std::string joined;
  for (const Part& p : parts) {
    const rpc::Value reply =
        agent.Result(fn::UploadLYNXInstaller, {P::PartNum(p.part), P::PartSize(std::int64_t{1048576})});
    ASSERT_EQ(reply.kind(), rpc::Kind::Record) << p.part;
    EXPECT_EQ(reply.Member("data")->ByteArray().size(), p.bytes) << p.part;
    EXPECT_EQ(reply.Member("filesize")->Integer(), 2500000);
    EXPECT_EQ(reply.Member("remaining")->Integer(), p.remaining) << p.part;
    // Member gives null for a field the record lacks; stopping here on a mismatch keeps the hash
    // comparison below from following a null pointer.
    ASSERT_EQ(reply.Member("MD5hash") != nullptr, p.hash) << p.part;
    if (p.hash) {
      EXPECT_EQ(reply.Member("MD5hash")->Text(), MD5Hex(installer));
    }
    joined += reply.Member("data")->ByteArray();
  }
  // The empty fourth part adds nothing, so an agent that asks once too often still ends up with
  // the exact file.
  EXPECT_EQ(joined, installer);

  EXPECT_EQ(FromJSON<NewLYNXVersionResult>(admin.Result(fn::CheckForNewLYNXVersion).Text()).Item.InfoMsg,
            "No update available. Your current version is [1.0.0.0].");
  // The same function that started the download above here records a version to ignore, which the
  // service keeps under the setting IgnoreLYNXVersion.
  EXPECT_EQ(admin.Result(fn::DownloadIgnoreNewLYNXVersion, {P::IgnoreNewLYNXVersion("9.9")}), rpc::Value(nullptr));
  EXPECT_EQ(service.SettingsValue("IgnoreLYNXVersion"), "9.9");
}

}  // namespace
}  // namespace vlm::test
