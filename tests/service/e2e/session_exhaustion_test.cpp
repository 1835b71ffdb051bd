// Callers that never send a session cookie: each of their calls opens a session. Ten
// thousand of them must not exhaust the service's memory (the sessions expire and are
// released), and no session identifier may be guessed from the ones handed out before.
#include "tests/service/e2e/hardening_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;

using namespace std::chrono_literals;

constexpr int kCalls = 10000;

// Sessions opened by callers that never logged in (the administrator's looks excepted).
std::size_t AnonymousSessions(const ServiceProcess& service) {
  const SessionArray sessions = LookAtSessions(service);
  return static_cast<std::size_t>(std::count_if(sessions.Items().begin(), sessions.Items().end(),
                                                [](const SessionStructRecord& s) { return s.Username.empty(); }));
}

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::uint64_t Half(const std::string& id, int half) { return std::stoull(id.substr(half * 16, 16), nullptr, 16); }

std::size_t CommonPrefix(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

TEST(SessionExhaustionTest, CallsWithoutCookieExpireWithinBoundedMemoryAndGetUnpredictableIdentifiers) {
  LimitSanitizerQuarantine();
  ServiceProcess service(LoopbackOnly({.settings = {{"TestSessionLifeSecs", "2"}}}));
  auto anonymous = service.Client();
  auto callWithoutCookie = [&] {
    anonymous.SetSessionID("");
    const rpc::Reply reply = anonymous.Call(fn::Version);
    EXPECT_FALSE(reply.isError) << reply.error;
    return anonymous.SessionID();
  };
  // Sessions live 2 seconds here: the administrator looks at them on a session of its
  // own opened for each look, so that no session of the test has to outlive a slow run.
  auto waitForExpiry = [&] {
    for (auto giveUp = std::chrono::steady_clock::now() + kTestPatience; std::chrono::steady_clock::now() < giveUp;) {
      if (AnonymousSessions(service) == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };

  // Warm up, let those sessions go, and take the resident memory as the base.
  for (int i = 0; i < 1000; ++i) callWithoutCookie();
  ASSERT_TRUE(waitForExpiry());
  const std::int64_t baseKiB = ProcStatusKiB(service.Pid(), "VmRSS");

  std::vector<std::string> ids;
  ids.reserve(kCalls);
  std::size_t mostOpen = 0;
  for (int i = 0; i < kCalls; ++i) {
    ids.push_back(callWithoutCookie());
    if (i % 1000 == 999) mostOpen = std::max(mostOpen, AnonymousSessions(service));
  }
  const std::int64_t loadedKiB = ProcStatusKiB(service.Pid(), "VmRSS");
  ASSERT_TRUE(waitForExpiry()) << AnonymousSessions(service) << " sessions still open";
  const std::int64_t afterKiB = ProcStatusKiB(service.Pid(), "VmRSS");
  std::cout << "[ figures  ] resident memory: " << baseKiB << " KiB before, " << loadedKiB << " KiB after " << kCalls
            << " calls without a cookie, " << afterKiB << " KiB once they expired; at most " << mostOpen
            << " sessions open at a check\n";
  // Generous: the sessions themselves need a few MiB at most.
  EXPECT_LT(loadedKiB - baseKiB, 96 * 1024);
  EXPECT_LT(afterKiB - baseKiB, 64 * 1024);
  EXPECT_TRUE(service.Running());

  // Identifiers: 32 lower-case hex digits, all different, no shared prefixes or small
  // steps between neighbours, and every one of the 128 bits set in about half of them.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  std::array<int, 128> ones{};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
    for (int d = 0; d < 32; ++d)
      for (int b = 0; b < 4; ++b) ones[d * 4 + b] += (HexValue(id[d]) >> (3 - b)) & 1;
    if (i == 0) continue;
    const std::string& before = ids[i - 1];
    EXPECT_LT(CommonPrefix(before, id), 8u) << before << " / " << id;
    for (int half = 0; half < 2; ++half) {
      const std::uint64_t a = Half(before, half), b = Half(id, half);
      EXPECT_GT(a > b ? a - b : b - a, std::uint64_t{1} << 32) << before << " / " << id;
    }
  }
  for (int bit = 0; bit < 128; ++bit) {
    EXPECT_GT(ones[bit], kCalls * 4 / 10) << "bit " << bit;
    EXPECT_LT(ones[bit], kCalls * 6 / 10) << "bit " << bit;
  }
}

}  // namespace
}  // namespace vlm::test
