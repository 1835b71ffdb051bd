// Attacks on the login of the real service, as a stranger on the network would try them,
// on loopback and bounded in count and size: a burst of wrong passwords, huge user
// names, calls that write status rows without a login, and the built-in administrator's
// empty password. The caller's two loopback addresses (127.0.0.1 and ::1) stand for an
// attacker and an administrator elsewhere.
#include "tests/service/e2e/hardening_support.h"

#include "model/json.h"
#include "model/wrappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

namespace fs = std::filesystem;

rpc::Reply TryLogin(RpcClient& aClient, const std::string& aUser, const std::string& aPassword) {
  return aClient.Call(fn::Login, {P::Username(aUser), P::Password(aPassword)});
}

bool LoginSucceeded(const rpc::Reply& aReply) {
  return !aReply.isError && FromJSON<LoginResult>(aReply.result.Text()).Item.Success;
}

long CountContaining(const std::vector<std::string>& aTexts, const std::string& aPart) {
  return std::count_if(aTexts.begin(), aTexts.end(),
                       [&](const std::string& t) { return t.find(aPart) != std::string::npos; });
}

std::uintmax_t SizeOr0(const fs::path& aFile) {
  std::error_code ec;
  const auto size = fs::file_size(aFile, ec);
  return ec ? 0 : size;
}

// The bytes the status log takes: its file with the write-ahead log, or its table with
// indexes and out-of-line values on PostgreSQL.
std::uintmax_t StatusLogBytes(const ServiceProcess& aService) {
  if (TestsOnPostgreSql()) {
    const auto size = QueryStore(aService, "status2.db", "SELECT pg_total_relation_size('VLMStatus2')");
    if (size.size() == 1 && !size[0].starts_with("error: ")) return std::stoull(size[0]);
    ADD_FAILURE() << "the size of the status log: " << (size.empty() ? "no row" : size[0]);
    return 0;
  }
  const fs::path file = aService.DataFolder() / "status2.db";
  return SizeOr0(file) + SizeOr0(file.string() + "-wal");
}

// Fast answers: the first delay is one millisecond.
ServiceOptions Throttled(std::vector<std::pair<std::string, std::string>> aSettings) {
  ServiceOptions options = LoopbackOnly();
  options.settings.emplace_back("TestLoginDelayMSecs", "1");
  for (auto& setting : aSettings) options.settings.push_back(std::move(setting));
  return options;
}

TEST(LoginAttackE2E, BurstOfWrongPasswordsLocksOutThatAddressOnly) {
  ServiceProcess service(Throttled({{"LoginFailuresBeforeDelay", "2"}, {"LoginFailuresBeforeLockout", "5"}}));

  // The attacker tries passwords for the administrator over two connections.
  std::vector<RpcClient> attackers;
  attackers.push_back(service.Client());
  attackers.push_back(service.Client());
  for (int i = 0; i < 5; ++i) {
    const rpc::Reply reply = TryLogin(attackers[i % 2], "admin", "guess" + std::to_string(i));
    ASSERT_FALSE(reply.isError) << reply.error;
    EXPECT_FALSE(LoginSucceeded(reply));
  }
  // The right password from that address is now refused, with a text that says why.
  const rpc::Reply refused = TryLogin(attackers[0], "admin", "");
  ASSERT_TRUE(refused.isError);
  EXPECT_NE(refused.error.find("Too many failed login attempts for this user name from this address"),
            std::string::npos)
      << refused.error;

  // The administrator at another address is not locked out.
  RpcClient admin("::1", service.Port());
  ASSERT_TRUE(LoginSucceeded(TryLogin(admin, "admin", "")));
  const auto messages = StatusMessages(admin);
  EXPECT_EQ(CountContaining(messages, "Logins from IP address [127.0.0.1]"), 1);
  EXPECT_EQ(CountContaining(messages, "Failed login attempt from IP address [127.0.0.1]"), 5);
}

TEST(LoginAttackE2E, DelayedAnswersHoldNoWorker) {
  // Every answer to the attacker's address waits ten minutes once it has failed twice.
  ServiceProcess service(LoopbackOnly({.settings = {{"TestLoginDelayMSecs", "600000"},
                                                    {"LoginFailuresBeforeDelay", "2"},
                                                    {"LoginFailuresBeforeLockout", "100"}}}));
  RpcClient attacker = service.Client();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(LoginSucceeded(TryLogin(attacker, "u" + std::to_string(i), "x")));

  // More waiting logins than the service has workers.
  constexpr int kWaiting = 14;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i) {
    threads.emplace_back([&, i] {
      RpcClient client = service.Client();
      client.SetTimeout(std::chrono::minutes(5));
      try {
        TryLogin(client, "w" + std::to_string(i), "x");
      } catch (const std::exception&) {
        // The connection closes when the service stops.
      }
      ++answered;
    });
  }
  // Every one of them has been handled (its failure is in the status log), while the
  // administrator's calls from another address keep being answered.
  RpcClient admin("::1", service.Port());
  ASSERT_TRUE(LoginSucceeded(TryLogin(admin, "admin", "")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  long failures = 0;
  while ((failures = CountContaining(StatusMessages(admin), "Failed login attempt from IP address [127.0.0.1]")) <
             2 + kWaiting &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(failures, 2 + kWaiting);
  EXPECT_EQ(answered.load(), 0);

  // A stop does not wait for the delays: the waiting answers go out or their
  // connections close.
  EXPECT_EQ(service.Stop(), 0) << service.Output();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kWaiting);
}

TEST(LoginAttackE2E, HugeUserNamesDoNotGrowTheLogs) {
  ServiceProcess service(Throttled({}));
  const auto statusBefore = StatusLogBytes(service);
  const auto debugBefore = service.DebugLog().size();

  const std::string huge(8u << 20, 'n');
  RpcClient attacker = service.Client();
  for (int i = 0; i < 10; ++i) {
    const rpc::Reply reply = TryLogin(attacker, huge, "x");
    ASSERT_FALSE(reply.isError) << reply.error;
    EXPECT_FALSE(LoginSucceeded(reply));
  }

  RpcClient admin("::1", service.Port());
  ASSERT_TRUE(LoginSucceeded(TryLogin(admin, "admin", "")));
  const auto messages = StatusMessages(admin);
  // Ten failures, the tenth of which also locks the name out: every row names it cut.
  EXPECT_EQ(CountContaining(messages, "...[cut, 8388608 bytes]"), 11);
  EXPECT_EQ(CountContaining(messages, "Failed login attempt from IP address [127.0.0.1]"), 10);
  for (const auto& message : messages) EXPECT_LT(message.size(), 1024u);
  EXPECT_LT(StatusLogBytes(service) - statusBefore, 1u << 20);
  EXPECT_LT(service.DebugLog().size() - debugBefore, 1u << 20);
}

TEST(LoginAttackE2E, CallsWithoutALoginAddBoundedStatusRows) {
  ServiceProcess service(Throttled({{"AnonymousStatusPerMinute", "5"}}));
  const auto start = std::chrono::steady_clock::now();
  // No installer exists: every call writes an error row.
  for (int i = 0; i < 20; ++i) {
    RpcClient stranger = service.Client();
    ASSERT_FALSE(stranger.Call(fn::UploadLYNXInstaller, {P::PartNum(1), P::PartSize(1024)}).isError);
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);

  RpcClient admin = service.Client();
  ASSERT_TRUE(LoginSucceeded(TryLogin(admin, "admin", "")));
  const long rows = CountContaining(StatusMessages(admin), "Unable to open/read from LYNX installer file");
  EXPECT_GE(rows, 1);
  // Five a minute; a slow machine may see the calls spread over more than one minute.
  EXPECT_LE(rows, 5 * (minutes.count() + 2));
  EXPECT_LT(rows, 20);
}

TEST(LoginAttackE2E, EmptyAdministratorPasswordIsAnnouncedAtStart) {
  ServiceProcess service(LoopbackOnly());
  // The line follows the start report.
  const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
  const std::string line = "The administrator account \"admin\" has no password: it can log in only from this computer";
  while (service.Output().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(service.Output().find(line), std::string::npos) << service.Output();
  // Loopback callers log in with it.
  RpcClient v4 = service.Client();
  RpcClient v6("::1", service.Port());
  EXPECT_TRUE(LoginSucceeded(TryLogin(v4, "admin", "")));
  EXPECT_TRUE(LoginSucceeded(TryLogin(v6, "admin", "")));
}

}  // namespace
}  // namespace vlm::test
