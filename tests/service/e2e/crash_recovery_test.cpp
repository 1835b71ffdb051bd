// The service killed with SIGKILL in the middle of writes from several clients, then
// started again: every call that was answered as successful is in its database, every
// database file is intact, profiles hold whole contents and the debug log whole lines.
#include "tests/service/e2e/hardening_support.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

using namespace std::chrono_literals;

constexpr int kClients = 8;

std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A profile content that tells its version and is long enough to be written in pieces.
std::string ProfileContent(int client, int version) {
  std::string text = "client " + std::to_string(client) + " version " + std::to_string(version) + "\n";
  text.append(static_cast<std::size_t>(48 * 1024 + 4096 * (version % 5)), static_cast<char>('a' + version % 26));
  return text;
}

// What one client sent and which of it was answered as successful.
struct ClientRecord {
  std::vector<std::string> answeredHistory;
  std::vector<int> uploadsSent;  // versions in the order sent
  int lastAnsweredUpload = -1;
  std::atomic<int> answered{0};
};

void RunClient(ServiceProcess& service, int index, ClientRecord& record, const std::atomic<bool>& stop) {
  try {
    auto client = service.Client();
    client.SetTimeout(kTestPatience);
    LoginAs(client);
    for (int n = 0; !stop; ++n) {
      const std::string name = "c" + std::to_string(index) + "-" + std::to_string(n);
      const rpc::Reply added = client.Call(fn::AddHistory, {P::Details(HistoryJSON(name))});
      if (!added.isError) {
        record.answeredHistory.push_back(name);
        ++record.answered;
      }
      if (n % 3 == 0) {
        record.uploadsSent.push_back(n);
        const rpc::Reply uploaded = UploadWhole(client, "p" + std::to_string(index), ProfileContent(index, n));
        if (!uploaded.isError) record.lastAnsweredUpload = n;
      }
    }
  } catch (const std::exception&) {
    // The connection died with the service.
  }
}

TEST(CrashRecoveryTest, SigkillDuringWritesKeepsAnsweredCallsAndWholeFiles) {
  ServiceProcess service(LoopbackOnly());
  std::vector<ClientRecord> records(kClients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(RunClient, std::ref(service), i, std::ref(records[i]), std::cref(stop));

  // Kill once every client has had a few calls answered.
  bool enough = false;
  for (auto giveUp = std::chrono::steady_clock::now() + kTestPatience;
       !enough && std::chrono::steady_clock::now() < giveUp;) {
    enough = std::all_of(records.begin(), records.end(), [](const ClientRecord& r) { return r.answered >= 6; });
    if (!enough) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(service.Pid(), SIGKILL), 0);
  ASSERT_TRUE(service.WaitForExit(kTestPatience).has_value());
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(enough) << "the clients' calls were not answered";

  int answered = 0;
  for (const auto& r : records) answered += static_cast<int>(r.answeredHistory.size());
  std::cout << "[ figures  ] " << answered << " history reports answered before the kill\n";
  ASSERT_GT(answered, kClients);

  // The debug log as the killed process left it (the next start begins a new one): whole
  // UTF-16 lines, the last one the end marker.
  const std::string log = ReadBytes(service.DataFolder() / "debug2.txt");
  ASSERT_EQ(log.size() % 2, 0u);
  const std::string text = service.DebugLog();
  EXPECT_TRUE(text.ends_with("---End---\r\n")) << text.substr(text.size() > 300 ? text.size() - 300 : 0);

  ExpectDatabasesIntact(service.DataFolder());
  const auto stored = QueryStore(service, "history.db", "SELECT ProfileName FROM VLMHistory;");
  const std::set<std::string> inDatabase(stored.begin(), stored.end());
  for (const auto& r : records)
    for (const auto& name : r.answeredHistory) EXPECT_TRUE(inDatabase.contains(name)) << name << " was answered";

  // A profile holds the content of the last answered upload or of the one in flight: its
  // file as the killed process left it, or what the service started again hands out of its
  // rows on PostgreSQL.
  const auto expectWholeProfiles = [&](const std::function<std::string(const std::string&)>& profileBytes) {
    for (int i = 0; i < kClients; ++i) {
      const auto& r = records[i];
      if (r.lastAnsweredUpload < 0) continue;
      const std::string content = profileBytes("p" + std::to_string(i));
      bool whole = content == ProfileContent(i, r.lastAnsweredUpload);
      if (!whole && !r.uploadsSent.empty() && r.uploadsSent.back() > r.lastAnsweredUpload)
        whole = content == ProfileContent(i, r.uploadsSent.back());
      EXPECT_TRUE(whole) << "profile p" << i << " holds " << content.size() << " bytes starting "
                         << content.substr(0, content.find('\n'));
    }
  };
  const auto profileFile = [&](const std::string& name) { return ReadBytes(service.DataFolder() / "Profiles" / name); };
  if (!TestsOnPostgreSql()) expectWholeProfiles(profileFile);

  // Started again, the service serves the stored data and takes new writes.
  service.Start();
  auto admin = service.Client();
  LoginAs(admin);
  const auto profileDownload = [&](const std::string& name) {
    return admin.Result(fn::DownloadProfile, {P::ProfileName(name), P::PartNum(1), P::PartSize(1 << 20)}).ByteArray();
  };
  if (TestsOnPostgreSql()) expectWholeProfiles(profileDownload);
  for (int i = 0; i < kClients; ++i) {
    if (records[i].lastAnsweredUpload < 0) continue;
    const std::string name = "p" + std::to_string(i);
    const std::string kept = TestsOnPostgreSql() ? profileDownload(name) : profileFile(name);
    EXPECT_EQ(admin.Result(fn::GetProfileSize, {P::ProfileName(name)}).Integer(),
              static_cast<std::int64_t>(kept.size()));
  }
  const rpc::Reply added = admin.Call(fn::AddHistory, {P::Details(HistoryJSON("after-restart"))});
  EXPECT_FALSE(added.isError) << added.error;
  ExpectDatabasesIntact(service.DataFolder());
}

}  // namespace
}  // namespace vlm::test
