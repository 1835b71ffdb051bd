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
  // On SQLite a row may still wait in the staging table (see history_store.h).
  const auto stored = QueryStore(
      service, "history.db", "SELECT ProfileName FROM VLMHistory UNION ALL SELECT ProfileName FROM VLMHistoryRecent;",
      "SELECT ProfileName FROM VLMHistory;");
  const std::multiset<std::string> inDatabase(stored.begin(), stored.end());
  for (const auto& r : records)
    for (const auto& name : r.answeredHistory) EXPECT_EQ(inDatabase.count(name), 1u) << name << " was answered";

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
  // The start moved what was staged: every answered row is in VLMHistory once.
  const auto history = QueryStore(service, "history.db", "SELECT ProfileName FROM VLMHistory;");
  const std::multiset<std::string> afterStart(history.begin(), history.end());
  for (const auto& r : records)
    for (const auto& name : r.answeredHistory) EXPECT_EQ(afterStart.count(name), 1u) << name << " was answered";
  ExpectDatabasesIntact(service.DataFolder());
}

// The settings file with one value of [VLMServiceV2] set to aValue (the service keeps its
// own values in the file too).
void SetSetting(const ServiceProcess& aService, const std::string& aName, const std::string& aValue) {
  std::ifstream in(aService.SettingsFile());
  std::string text, line;
  while (std::getline(in, line))
    if (!line.starts_with(aName + "=")) text += line + "\n";
  in.close();
  const auto section = text.find("[VLMServiceV2]\n");
  ASSERT_NE(section, std::string::npos) << text;
  text.insert(section + 15, aName + "=" + aValue + "\n");
  std::ofstream(aService.SettingsFile(), std::ios::trunc) << text;
}

// Waits until the debug log holds aText; false when it did not come within the patience.
bool WaitForLogLine(const ServiceProcess& aService, const std::string& aText) {
  for (auto giveUp = std::chrono::steady_clock::now() + kTestPatience; std::chrono::steady_clock::now() < giveUp;) {
    if (aService.DebugLog().find(aText) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Rows of history staged under load are moved into VLMHistory in one transaction each: a
// kill inside a move, or inside the move of the next start, loses and doubles nothing.
TEST(CrashRecoveryTest, SigkillInsideAMoveOfStagedRowsLosesAndDoublesNothing) {
  VLM_SKIP_ON_POSTGRESQL("the staging table is one of history.db");
  constexpr std::string_view kHeld = "TDBHistory.MoveStaged: held before its commit";
  ServiceProcess service(LoopbackOnly({.settings = {{"TestHistoryStaging", "hold"}}}));
  std::vector<std::string> answered;
  {
    auto admin = service.Client();
    LoginAs(admin);
    for (int i = 0; i < 12; ++i) {
      answered.push_back("staged-" + std::to_string(i));
      ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(HistoryJSON(answered.back()))}), rpc::Value(""));
    }
  }
  const auto rowsOf = [&](const std::string& aTable) {
    const auto names = QueryColumn(service.DataFolder() / "history.db", "SELECT ProfileName FROM " + aTable + ";");
    return std::multiset<std::string>(names.begin(), names.end());
  };
  const std::multiset<std::string> all(answered.begin(), answered.end());

  // A listing moves the staged rows first; its move stops before its commit.
  std::thread listing([&] {
    try {
      auto reader = service.Client();
      reader.SetTimeout(kTestPatience);
      LoginAs(reader);
      reader.Call(fn::GetHistory, {P::TimeOffSet(1), P::TimeType(ETL_Days)});
    } catch (const std::exception&) {
      // The connection died with the service.
    }
  });
  const bool held = WaitForLogLine(service, std::string(kHeld));
  ASSERT_EQ(::kill(service.Pid(), SIGKILL), 0);
  ASSERT_TRUE(service.WaitForExit(kTestPatience).has_value());
  listing.join();
  ASSERT_TRUE(held) << "the listing never moved the staged rows";
  ExpectDatabasesIntact(service.DataFolder());
  EXPECT_EQ(rowsOf("VLMHistoryRecent"), all);
  EXPECT_EQ(rowsOf("VLMHistory"), std::multiset<std::string>{});

  // The next start moves them; killed inside that move too, nothing changed.
  std::filesystem::remove(service.DataFolder() / "debug2.txt");  // so that the line found is the new process's
  service.Launch();
  const bool heldAtStart = WaitForLogLine(service, std::string(kHeld));
  ASSERT_EQ(::kill(service.Pid(), SIGKILL), 0);
  ASSERT_TRUE(service.WaitForExit(kTestPatience).has_value());
  ASSERT_TRUE(heldAtStart) << "the start never moved the staged rows";
  EXPECT_EQ(rowsOf("VLMHistoryRecent"), all);
  EXPECT_EQ(rowsOf("VLMHistory"), std::multiset<std::string>{});

  // Started with the store's own rules: every answered row is listed once, from VLMHistory.
  SetSetting(service, "TestHistoryStaging", "");
  service.Start();
  EXPECT_EQ(rowsOf("VLMHistory"), all);
  EXPECT_EQ(rowsOf("VLMHistoryRecent"), std::multiset<std::string>{});
  auto admin = service.Client();
  LoginAs(admin);
  EXPECT_EQ(FromJSON<HistoryArray>(admin.Result(fn::GetHistory, {P::TimeOffSet(100000), P::TimeType(ETL_Days)}).Text())
                .Count(),
            12);
  ASSERT_EQ(service.Stop(), 0);
  ExpectDatabasesIntact(service.DataFolder());
  EXPECT_EQ(rowsOf("VLMHistory"), all);
}

}  // namespace
}  // namespace vlm::test
