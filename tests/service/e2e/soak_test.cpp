// Many clients against one service for a bounded time, on loopback: they log in, report
// runs, read the status log, download a profile, look at the status page and log out.
// No call may fail, and memory, open files, sessions and connections stay within fixed
// bounds and are released afterwards.
//
// The short run is part of the test suite; VLM_SOAK_SECONDS and VLM_SOAK_CLIENTS make a
// long one (scripts/soak.sh).
#include "tests/service/e2e/hardening_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int FromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

struct SoakTotals {
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::vector<std::string> firstFailures;
  std::vector<double> latenciesMs;  // a sample: every 10th call

  void Fail(const std::string& what) {
    ++failures;
    std::lock_guard lock(mutex);
    if (firstFailures.size() < 10) firstFailures.push_back(what);
  }
};

void RunSoakClient(const ServiceProcess& service, int index, Clock::time_point end, const std::string& profile,
                   SoakTotals& totals) {
  auto client = service.Client();
  client.SetTimeout(120s);
  std::vector<double> latencies;
  auto call = [&](const wire::Function& function, const rpc::Record& params = {}) -> rpc::Value {
    const auto start = Clock::now();
    rpc::Reply reply;
    try {
      reply = client.Call(function, params);
    } catch (const std::exception& e) {
      totals.Fail(std::string(function.name) + ": " + e.what());
      client.Disconnect();
      return {};
    }
    if (++totals.calls % 10 == 0)
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (reply.isError) totals.Fail(std::string(function.name) + ": " + reply.error);
    return reply.result;
  };
  // Every client runs at least one whole round: a slow machine makes fewer rounds, never
  // none.
  for (int round = 0; round == 0 || Clock::now() < end; ++round) {
    const rpc::Value login = call(fn::Login, {P::Username("admin"), P::Password("")});
    if (login.kind() != rpc::Kind::Text || login.Text().find(R"("Success":true)") == std::string::npos) {
      totals.Fail("Login did not succeed");
      continue;
    }
    for (int k = 0; k < 3 && (round == 0 || Clock::now() < end); ++k) {
      call(fn::AddHistory, {P::Details(HistoryJSON("soak-" + std::to_string(index), "PC-" + std::to_string(index)))});
      call(fn::GetStatus, {P::Limit(20), P::TimeOffSet(1), P::TimeType(2)});
      const rpc::Value size = call(fn::GetProfileSize, {P::ProfileName("soak")});
      const rpc::Value data =
          call(fn::DownloadProfile, {P::ProfileName("soak"), P::PartNum(1), P::PartSize(std::int64_t(1) << 20)});
      if (size.kind() == rpc::Kind::Integer && size.Integer() != static_cast<std::int64_t>(profile.size()))
        totals.Fail("GetProfileSize answered " + std::to_string(size.Integer()));
      if (data.kind() == rpc::Kind::Bytes && data.ByteArray() != profile) totals.Fail("DownloadProfile: other content");
    }
    try {
      if (client.Request("GET", "/STATUS").status != 200) totals.Fail("/STATUS did not answer 200");
      ++totals.calls;
    } catch (const std::exception& e) {
      totals.Fail(std::string("/STATUS: ") + e.what());
      client.Disconnect();
    }
    call(fn::Logout);
    if (round % 2 == 1) client.Disconnect();  // half the rounds on a new connection
  }
  client.Disconnect();
  std::lock_guard lock(totals.mutex);
  totals.latenciesMs.insert(totals.latenciesMs.end(), latencies.begin(), latencies.end());
}

// The process's open sockets, and what its other descriptors name.
struct TOpenFiles {
  int sockets = 0;
  std::vector<std::string> others;
};
TOpenFiles OpenFilesOf(pid_t pid) {
  TOpenFiles open;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code readError;
    const std::string target = std::filesystem::read_symlink(it->path(), readError).string();
    if (target.starts_with("socket:"))
      ++open.sockets;
    else
      open.others.push_back(target);
  }
  return open;
}

// Files the service keeps open on purpose: the database files of the stores' connections,
// among them the reading connections opened while listings ran at once, which stay open
// for the next ones (at most 10 a store), and the managed profile files whose parts are
// kept for the next downloads (at most 16, each until it has gone unused for 10 s).
bool IsKeptFile(const std::string& aPath) {
  return aPath.ends_with(".db") || aPath.ends_with(".db-wal") || aPath.ends_with(".db-shm") ||
         aPath.find("/Profiles/") != std::string::npos;
}

std::size_t OpenSessions(RpcClient& admin) {
  return FromJSON<SessionArray>(admin.Result(fn::GetSessions).Text()).Items().size();
}

TEST(SoakTest, ManyClientsWithoutFailedCallsOrGrowth) {
  const int seconds = FromEnvironment("VLM_SOAK_SECONDS", 35);
  const int clients = FromEnvironment("VLM_SOAK_CLIENTS", 200);
  LimitSanitizerQuarantine();
  ServiceProcess service(LoopbackOnly());
  const std::string profile = [] {
    std::string text;
    for (int i = 0; text.size() < 64 * 1024; ++i) text += "line " + std::to_string(i) + " of the soak profile\n";
    return text;
  }();
  {
    auto admin = service.Client();
    LoginAs(admin);
    const rpc::Reply uploaded = UploadWhole(admin, "soak", profile);
    ASSERT_FALSE(uploaded.isError) << uploaded.error;
    admin.Call(fn::Logout);
  }
  const pid_t pid = service.Pid();
  const std::int64_t idleKiB = ProcStatusKiB(pid, "VmRSS");
  const int idleFiles = OpenFileCount(pid);
  const TOpenFiles idleOpen = OpenFilesOf(pid);

  SoakTotals totals;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(RunSoakClient, std::cref(service), i, end, std::cref(profile), std::ref(totals));

  // Memory and open files once per second; the base is taken after a warm-up of a fifth
  // of the run.
  std::int64_t warmKiB = -1, peakKiB = 0;
  int peakFiles = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    const std::int64_t kib = ProcStatusKiB(pid, "VmRSS");
    peakKiB = std::max(peakKiB, kib);
    peakFiles = std::max(peakFiles, OpenFileCount(pid));
    if (warmKiB < 0 && Clock::now() - start >= std::chrono::seconds(seconds) / 5) warmKiB = kib;
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::int64_t loadedKiB = ProcStatusKiB(pid, "VmRSS");

  // Every client has logged out and closed its connection: sessions and connections go.
  auto admin = service.Client();
  LoginAs(admin);
  std::size_t sessions = OpenSessions(admin);
  TOpenFiles open = OpenFilesOf(pid);
  for (auto giveUp = Clock::now() + kTestPatience;
       (sessions > 1 || open.sockets > idleOpen.sockets + 8) && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(200ms);
    sessions = OpenSessions(admin);
    open = OpenFilesOf(pid);
  }
  const int files = open.sockets + static_cast<int>(open.others.size());
  // Beyond the descriptors open at rest, only the files kept on purpose may stay open.
  std::vector<std::string> leftOpen;
  for (const std::string& path : open.others)
    if (!IsKeptFile(path) && std::count(idleOpen.others.begin(), idleOpen.others.end(), path) <
                                     std::count(open.others.begin(), open.others.end(), path))
      leftOpen.push_back(path);
  std::sort(leftOpen.begin(), leftOpen.end());
  leftOpen.erase(std::unique(leftOpen.begin(), leftOpen.end()), leftOpen.end());

  auto& l = totals.latenciesMs;
  std::sort(l.begin(), l.end());
  auto percentile = [&](double p) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(p * (l.size() - 1))]; };
  std::cout << "[ figures  ] " << clients << " clients, " << elapsed << " s: " << totals.calls << " calls ("
            << static_cast<long>(totals.calls / elapsed) << "/s), " << totals.failures << " failed; latency p50 "
            << percentile(0.5) << " ms, p99 " << percentile(0.99) << " ms, max " << percentile(1.0) << " ms\n"
            << "[ figures  ] resident memory KiB: idle " << idleKiB << ", after warm-up " << warmKiB << ", peak "
            << peakKiB << ", at the end " << loadedKiB << "; open files: idle " << idleFiles << ", peak " << peakFiles
            << ", after " << files << "; sessions after " << sessions << "\n";
  for (const auto& f : totals.firstFailures) ADD_FAILURE() << f;

  EXPECT_EQ(totals.failures, 0);
  EXPECT_GT(totals.calls, clients);
  // One socket a client and a few more, the reading connections of the history and users
  // stores (two files each, at most 10 a store) and the kept profile files.
  EXPECT_LE(peakFiles, idleFiles + clients + 32 + 2 * 2 * 10 + 16);
  EXPECT_LE(open.sockets, idleOpen.sockets + 8);  // connections released
  EXPECT_TRUE(leftOpen.empty()) << "left open: " << ::testing::PrintToString(leftOpen);
  EXPECT_LE(sessions, 1u);                         // only the checking administrator's
  EXPECT_LT(loadedKiB - warmKiB, 96 * 1024);       // no growth under steady load
  EXPECT_LT(peakKiB - idleKiB, 512 * 1024);
  EXPECT_TRUE(service.Running());
  ExpectDatabasesIntact(service.DataFolder());
}

}  // namespace
}  // namespace vlm::test
