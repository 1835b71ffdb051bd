// Storage that fails under the service: a database that fills up (its page limit reached,
// as on a full disk) and database files that are damaged or not databases at start.
#include "tests/service/e2e/hardening_support.h"

#include "model/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

using namespace std::chrono_literals;

constexpr std::string_view kDiskFullPrefix = "This disk is full on the server: ";

std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string UserJSON(const std::string& name) {
  UserStruct user;
  user.Item.Username = name;
  user.Item.ClearPassword = "pw";
  user.Item.SecurityProfile = "AllAccess";
  user.Item.Description = std::string(400, 'd');
  return ToJSON(user);
}

// One store filled through its insert function, read back, and freed again.
struct FillCase {
  const char* file;
  std::function<rpc::Reply(RpcClient&, int)> insert;
  std::function<bool(RpcClient&)> read;     // true when the read answered as expected
  std::function<void(RpcClient&)> release;  // deletes what the inserts added
};

const FillCase kFillCases[] = {
    {"history.db",
     [](RpcClient& c, int n) {
       return c.Call(fn::AddHistory, {P::Details(HistoryJSON("run-" + std::to_string(n) + std::string(300, 'x')))});
     },
     [](RpcClient& c) {
       return !c.Call(fn::GetHistory, {P::Limit(10), P::TimeOffSet(0)}).isError;
     },
     [](RpcClient& c) {
       // The history of the last 100000 days: every run these inserts reported.
       ASSERT_FALSE(c.Call(fn::DeleteHistory, {P::TimeOffSet(100000), P::TimeType(3)}).isError);
     }},
    {"users.db",
     [](RpcClient& c, int n) { return c.Call(fn::AddUser, {P::Details(UserJSON("u" + std::to_string(n)))}); },
     [](RpcClient& c) { return !c.Call(fn::GetUsers).isError; },
     [](RpcClient& c) {
       const auto users = FromJSON<UserArray>(c.Result(fn::GetUsers).Text());
       for (const auto& user : users.Items())
         if (user.Username != "admin") {
           ASSERT_TRUE(c.Result(fn::DeleteUser, {P::Username(user.Username)}).Boolean());
         }
     }},
    {"ipaddresses.db",
     [](RpcClient& c, int n) {
       return c.Call(fn::AddIP,
                     {P::IPAddress(IPAddressJSON("10.0." + std::to_string(n) + ".*" + std::string(200, '1')))});
     },
     [](RpcClient& c) { return !c.Call(fn::IPGet).isError; },
     [](RpcClient& c) {
       const auto ips = FromJSON<IPAddressArray>(c.Result(fn::IPGet).Text());
       for (const auto& ip : ips.Items()) ASSERT_FALSE(c.Call(fn::DeleteIP, {P::IPAddress(ip.IPAddress)}).isError);
     }},
};

// Some functions answer a refused insert with a message text instead of an error.
std::string Refusal(const rpc::Reply& reply) {
  if (reply.isError) return reply.error;
  return reply.result.kind() == rpc::Kind::Text ? reply.result.Text() : std::string();
}

TEST(DiskFullTest, InsertsAnswerDiskFullReadsWorkAndFreedSpaceIsUsedWithoutRestart) {
  VLM_SKIP_ON_POSTGRESQL("the page limit is one of an SQLite file");
  for (const auto& c : kFillCases) {
    SCOPED_TRACE(c.file);
    ServiceProcess service(LoopbackOnly({.settings = {{"TestMaxPageCountFile", c.file}, {"TestMaxPageCount", "48"}}}));
    auto admin = service.Client();
    LoginAs(admin);

    std::string refusal;
    int added = 0;
    for (; added < 5000 && refusal.empty(); ++added) refusal = Refusal(c.insert(admin, added));
    ASSERT_TRUE(refusal.starts_with(kDiskFullPrefix)) << "after " << added << " inserts: " << refusal;
    EXPECT_NE(refusal.find("full"), std::string::npos) << refusal;
    EXPECT_GT(added, 2);
    // Again, and reads go on; the other databases still take writes (a login is logged).
    EXPECT_TRUE(Refusal(c.insert(admin, added + 1)).starts_with(kDiskFullPrefix));
    EXPECT_TRUE(c.read(admin));
    auto other = service.Client();
    LoginAs(other);

    // Space freed: the same service takes inserts again.
    c.release(admin);
    const rpc::Reply again = c.insert(admin, 100000);
    EXPECT_EQ(Refusal(again), "") << "after freeing";
    EXPECT_TRUE(c.read(admin));
    EXPECT_TRUE(service.Running());
    ExpectDatabasesIntact(service.DataFolder());
  }
}

struct StartFailure {
  const char* file;
  const char* message;
};

const StartFailure kStartFailures[] = {
    {"status2.db", "Unable to create or open server status database: "},
    {"sessions2.db", "Unable to create or open sessions database: "},
    {"ipaddresses.db", "Unable to create or open IP addresses database: "},
    {"hostnames.db", "Unable to create or open hostnames database: "},
    {"users.db", "Unable to create or open users database: "},
    {"history.db", "Unable to create or open history database: "},
    {"uniqueLYNX.db", "Unable to create or open Velmora Lynx unique instances database: "},
    {"audit.db", "Unable to create or open audit database: "},
};

// A file that is no database, and a database whose pages past the header are damaged.
std::string NotADatabase() { return std::string("these are the notes of an administrator\n") + std::string(4000, 'n'); }

std::string DamagedDatabase(const std::string& healthy) {
  std::string bytes = healthy;
  for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
  return bytes;
}

TEST(DamagedDatabaseTest, StartFailsWithTheStoreMessageAndLeavesTheFileAsItWas) {
  VLM_SKIP_ON_POSTGRESQL("the damaged and foreign files are SQLite files of the data folder");
  // Healthy files to damage: made by one run of the service.
  std::map<std::string, std::string> healthy;
  {
    ServiceProcess service(LoopbackOnly());
    service.Stop();
    for (const auto& c : kStartFailures) healthy[c.file] = ReadBytes(service.DataFolder() / c.file);
  }
  for (const auto& c : kStartFailures) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (damaged ? " damaged" : " not a database"));
      ServiceProcess service(LoopbackOnly({.settings = {}, .start = false}));
      const std::string bytes = damaged ? DamagedDatabase(healthy[c.file]) : NotADatabase();
      ASSERT_GT(bytes.size(), 100u);
      { std::ofstream(service.DataFolder() / c.file, std::ios::binary) << bytes; }

      service.Launch();
      const auto status = service.WaitForExit(60s);
      ASSERT_TRUE(status.has_value()) << "the service started on a bad " << c.file;
      EXPECT_NE(*status, 0);
      EXPECT_NE(service.Output().find(c.message), std::string::npos) << service.Output();
      EXPECT_EQ(ReadBytes(service.DataFolder() / c.file), bytes) << "the file was changed";
    }
  }
}

}  // namespace
}  // namespace vlm::test
