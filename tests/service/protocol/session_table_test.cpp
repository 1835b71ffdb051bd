// The in-memory session table: finding, creating, using and expiring sessions, with the
// time passed in.
#include "service/protocol/session_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vlm::host {
namespace {

using namespace std::chrono_literals;
using Clock = TSessionTable::Clock;

class SessionTableTest : public ::testing::Test {
 protected:
  SessionTableTest() : table([this] { return ids.empty() ? "id" + std::to_string(next++) : NextQueued(); }) {
    table.SetLifeTime(60s);
  }
  std::string NextQueued() {
    auto id = ids.front();
    ids.erase(ids.begin());
    return id;
  }

  std::vector<std::string> ids;  // identifiers the source hands out first
  int next = 1;
  TSessionTable table;
  Clock::time_point t0 = Clock::time_point() + 1000s;
};

TEST_F(SessionTableTest, UnknownOrEmptyCookieGetsANewSessionAndAKnownOneIsFound) {
  auto first = table.Acquire("", t0);
  ASSERT_TRUE(first.created);
  table.Release(*first.session, t0);

  auto again = table.Acquire(first.session->ID(), t0 + 1s);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.session, first.session);
  table.Release(*again.session, t0 + 1s);

  auto other = table.Acquire("not-a-session", t0 + 2s);
  EXPECT_TRUE(other.created);
  EXPECT_NE(other.session->ID(), "not-a-session");
  EXPECT_NE(other.session, first.session);
}

TEST_F(SessionTableTest, SessionExpiresALifeTimeAfterItsLastRequest) {
  auto s = table.Acquire("", t0).session;
  table.Release(*s, t0 + 10s);  // the request ended 10 s after it began

  EXPECT_TRUE(table.TakeExpired(t0 + 69s).empty());
  EXPECT_NE(table.Find(s->ID(), t0 + 69s), nullptr);  // a request renews the life
  table.Release(*s, t0 + 69s);

  EXPECT_TRUE(table.TakeExpired(t0 + 128s).empty());
  auto expired = table.TakeExpired(t0 + 129s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], s);
  EXPECT_EQ(table.Count().total, 0u);
  EXPECT_EQ(table.Find(s->ID(), t0 + 129s), nullptr);
}

TEST_F(SessionTableTest, SessionPastItsLifeIsNotFoundEvenBeforeTheSweep) {
  auto s = table.Acquire("", t0).session;
  table.Release(*s, t0);
  EXPECT_EQ(table.Find(s->ID(), t0 + 60s), nullptr);
  auto fresh = table.Acquire(s->ID(), t0 + 60s);
  EXPECT_TRUE(fresh.created);
  EXPECT_NE(fresh.session->ID(), s->ID());
  // The old one is still taken out by the sweep, so its close event runs.
  auto expired = table.TakeExpired(t0 + 60s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], s);
}

TEST_F(SessionTableTest, SessionInUseNeverExpiresAndCountsAsLocked) {
  auto a = table.Acquire("", t0).session;
  auto b = table.Acquire("", t0).session;
  table.Release(*b, t0);
  auto counts = table.Count();
  EXPECT_EQ(counts.total, 2u);
  EXPECT_EQ(counts.locked, 1u);
  EXPECT_EQ(counts.unlocked, 1u);

  auto expired = table.TakeExpired(t0 + 1h);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], b);

  // Two requests on one session: it stays locked until both ended.
  ASSERT_EQ(table.Find(a->ID(), t0 + 1h), a);
  table.Release(*a, t0 + 1h);
  EXPECT_EQ(table.Count().locked, 1u);
  table.Release(*a, t0 + 1h);
  EXPECT_EQ(table.Count().locked, 0u);
}

TEST_F(SessionTableTest, RemoveHandsTheCloseToExactlyOneCaller) {
  auto s = table.Acquire("", t0).session;
  EXPECT_TRUE(table.Remove(*s));
  EXPECT_FALSE(table.Remove(*s));
  table.Release(*s, t0);  // the call that removed it ends: nothing comes back
  EXPECT_EQ(table.Count().total, 0u);
  EXPECT_EQ(table.Count().locked, 0u);
  EXPECT_TRUE(table.TakeExpired(t0 + 1h).empty());
}

TEST_F(SessionTableTest, NewSessionNeverTakesAnIdentifierInUse) {
  ids = {"same", "same", "other"};
  auto a = table.Acquire("", t0).session;
  auto b = table.Acquire("", t0).session;
  EXPECT_EQ(a->ID(), "same");
  EXPECT_EQ(b->ID(), "other");
}

TEST_F(SessionTableTest, TakeAllEmptiesTheTable) {
  std::set<std::string> made;
  for (int i = 0; i < 5; ++i) made.insert(table.Acquire("", t0).session->ID());
  auto all = table.TakeAll();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& s : all) EXPECT_TRUE(made.contains(s->ID()));
  EXPECT_EQ(table.Count().total, 0u);
  EXPECT_EQ(table.Count().locked, 0u);
}

// Sessions of other nodes: adopted in use, put back after an expiry that the shared
// store contradicts, and the activity taken for the store's confirmation.
TEST_F(SessionTableTest, AdoptedSessionsJoinTheTableAndActivityIsTakenOnce) {
  auto local = table.Acquire("", t0).session;
  table.Release(*local, t0);

  auto adopted = table.Adopt(std::make_shared<svc::Session>("remote"), t0 + 1s);
  EXPECT_EQ(table.Count().locked, 1u);
  // A second call that looked the same identifier up meanwhile gets the first one.
  EXPECT_EQ(table.Adopt(std::make_shared<svc::Session>("remote"), t0 + 1s), adopted);
  EXPECT_EQ(table.Find("remote", t0 + 2s), adopted);
  // A session in use is not confirmed with the store (a new one may not be there yet).
  auto busy = table.TakeActivity();
  EXPECT_EQ(busy.held, std::vector<std::string>{local->ID()});
  EXPECT_EQ(std::set<std::string>(busy.used.begin(), busy.used.end()), (std::set<std::string>{local->ID(), "remote"}));
  for (int i = 0; i < 3; ++i) table.Release(*adopted, t0 + 2s);
  EXPECT_EQ(table.Count().locked, 0u);

  auto activity = table.TakeActivity();
  EXPECT_EQ(std::set<std::string>(activity.held.begin(), activity.held.end()),
            (std::set<std::string>{local->ID(), "remote"}));
  EXPECT_EQ(activity.used, std::vector<std::string>{"remote"});
  EXPECT_TRUE(table.TakeActivity().used.empty());
  EXPECT_EQ(table.TakeActivity().held.size(), 2u);

  // Expired here, but called on another node 10 s ago: back in the table, idle.
  auto expired = table.TakeExpired(t0 + 62s);
  ASSERT_EQ(expired.size(), 2u);
  for (auto& session : expired) table.Restore(session, t0 + 52s);
  EXPECT_EQ(table.Count().total, 2u);
  EXPECT_TRUE(table.TakeExpired(t0 + 111s).empty());
  EXPECT_EQ(table.TakeExpired(t0 + 112s).size(), 2u);

  // Ended on another node: taken out whether in use or not.
  auto again = table.Adopt(std::make_shared<svc::Session>("remote"), t0 + 200s);
  EXPECT_EQ(table.Take("remote"), again);
  EXPECT_EQ(table.Take("remote"), nullptr);
  EXPECT_EQ(table.Count().total, 0u);
  EXPECT_EQ(table.Count().locked, 0u);
}

}  // namespace
}  // namespace vlm::host
