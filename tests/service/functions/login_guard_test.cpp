// The failed-login throttle on an injected clock, the loopback rule of the built-in
// administrator's empty password, and the budget of status rows of callers without a
// login on a real status store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/functions/login_guard.h"
#include "service/stores/status_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using Clock = TLoginThrottle::Clock;

class LoginThrottleTest : public ::testing::Test {
 protected:
  TLoginThrottleSettings Small() {
    TLoginThrottleSettings s;
    s.failuresBeforeDelay = 2;
    s.firstDelay = 100ms;
    s.failuresBeforeLockout = 5;
    s.window = 10min;
    s.lockout = 15min;
    return s;
  }
  Clock::time_point FNow = Clock::time_point() + 1h;
  TLoginThrottle FThrottle{Small(), [this] { return FNow; }};
};

TEST_F(LoginThrottleTest, DelayGrowsPerAddressUpToItsCapAndLockoutHitsOnlyThePair) {
  // The delay each login of the address would get after n failures (of any user names).
  const std::vector<std::chrono::milliseconds> expected = {0ms, 0ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 1600ms};
  for (std::size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(FThrottle.Check("10.0.0.1", "someone").delay, expected[n]) << n << " failures";
    // Every failure with a new name: the address is throttled, no name is locked out.
    EXPECT_FALSE(FThrottle.Failed("10.0.0.1", "user" + std::to_string(n)));
  }
  EXPECT_FALSE(FThrottle.Check("10.0.0.1", "user0").Locked());

  // Five failures of one name from one address lock that pair out, in any letter case.
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(FThrottle.Failed("10.0.0.2", "Admin"));
  EXPECT_TRUE(FThrottle.Failed("10.0.0.2", "ADMIN"));
  const auto locked = FThrottle.Check("10.0.0.2", "admin");
  EXPECT_TRUE(locked.Locked());
  EXPECT_EQ(locked.lockedFor, 15min);
  EXPECT_EQ(locked.delay, 800ms);
  // The same name from an address that never failed, and another name from the
  // attacker's address, are not locked out; the other address does not even wait.
  EXPECT_EQ(FThrottle.Check("10.0.0.3", "admin").lockedFor, 0s);
  EXPECT_EQ(FThrottle.Check("10.0.0.3", "admin").delay, 0ms);
  EXPECT_FALSE(FThrottle.Check("10.0.0.2", "bob").Locked());

  // The lockout ends after its time; a second one needs a full series of failures.
  FNow += 15min - 1s;
  EXPECT_EQ(FThrottle.Check("10.0.0.2", "admin").lockedFor, 1s);
  FNow += 1s;
  EXPECT_FALSE(FThrottle.Check("10.0.0.2", "admin").Locked());
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(FThrottle.Failed("10.0.0.2", "admin"));
  EXPECT_TRUE(FThrottle.Failed("10.0.0.2", "admin"));
}

TEST_F(LoginThrottleTest, FailuresOutsideTheWindowAndAfterASuccessAreForgotten) {
  for (int i = 0; i < 4; ++i) FThrottle.Failed("10.0.0.1", "bob");
  EXPECT_EQ(FThrottle.Check("10.0.0.1", "bob").delay, 400ms);
  // The window has passed: the series starts again.
  FNow += 10min;
  EXPECT_EQ(FThrottle.Check("10.0.0.1", "bob").delay, 0ms);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(FThrottle.Failed("10.0.0.1", "bob"));

  // Another name failed twice from the same address; bob's success forgets his four,
  // not those two.
  FThrottle.Failed("10.0.0.1", "carol");
  FThrottle.Failed("10.0.0.1", "carol");
  EXPECT_EQ(FThrottle.Check("10.0.0.1", "bob").delay, 1600ms);
  FThrottle.Succeeded("10.0.0.1", "bob");
  EXPECT_EQ(FThrottle.Check("10.0.0.1", "bob").delay, 100ms);
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(FThrottle.Failed("10.0.0.1", "bob"));
}

TEST_F(LoginThrottleTest, StateStaysBoundedAndAFloodDoesNotEvictALockout) {
  TLoginThrottleSettings settings = Small();
  settings.maxEntries = 50;
  FThrottle.Reset(settings, [this] { return FNow; });
  for (int i = 0; i < 5; ++i) FThrottle.Failed("10.0.0.1", "admin");
  ASSERT_TRUE(FThrottle.Check("10.0.0.1", "admin").Locked());
  // A thousand other names and addresses, one of them huge.
  const std::string huge(1 << 20, 'x');
  FThrottle.Failed("10.0.0.1", huge);
  for (int i = 0; i < 1000; ++i) FThrottle.Failed("10.1." + std::to_string(i), "u" + std::to_string(i));
  EXPECT_LE(FThrottle.AddressEntries(), 50u);
  EXPECT_LE(FThrottle.PairEntries(), 50u);
  EXPECT_TRUE(FThrottle.Check("10.0.0.1", "admin").Locked());
}

TEST(LoginGuard, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.255.0.9", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.2", true},
                                         {"128.0.0.1", false},
                                         {"10.0.0.1", false},
                                         {"::ffff:10.0.0.1", false},
                                         {"::2", false},
                                         {"fe80::1", false},
                                         {"0.0.0.0", false},
                                         {"", false},
                                         {"localhost", false}}) {
    EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
  }
  EXPECT_TRUE(EmptyAdminPasswordRefused("Admin", "", "192.168.1.5"));
  EXPECT_FALSE(EmptyAdminPasswordRefused("admin", "", "::1"));
  EXPECT_FALSE(EmptyAdminPasswordRefused("admin", "0CC175B9C0F1B6A831C399E269772661", "192.168.1.5"));
  EXPECT_FALSE(EmptyAdminPasswordRefused("bob", "", "192.168.1.5"));
}

// The status rows of callers without a login, on a real status store.
class StatusBudgetTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    std::string error;
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    StatusBudget::Configure(3, [this] { return FNow; });
  }
  void TearDown() override {
    StatusBudget::Configure(kDefaultAnonymousStatusPerMinute);
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (const auto& row : TDBStatus2::Get(0, 1, ETL_Hours, ESL_Debug, ESL_Critical))
      texts.push_back(row.StatusMessage);
    return texts;
  }
  StatusBudget::Clock::time_point FNow = StatusBudget::Clock::time_point() + 1h;
};

TEST_F(StatusBudgetTest, AnonymousRowsAreCappedAMinuteAndTheDroppedOnesSummedUp) {
  {
    TStatusOriginScope anonymous(EStatusOrigin::Anonymous);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(TDBStatus2::AddStatus(ESL_Error, "anon " + std::to_string(i)), "");
    {
      // Lockout warnings have a budget of their own; trusted rows have none.
      TStatusOriginScope alert(EStatusOrigin::AnonymousAlert);
      for (int i = 0; i < 4; ++i) TDBStatus2::AddStatus(ESL_Warning, "alert " + std::to_string(i));
    }
    TStatusOriginScope::CallerLoggedIn();
    for (int i = 0; i < 5; ++i) TDBStatus2::AddStatus(ESL_Info, "trusted");
  }
  EXPECT_EQ(Messages(), (std::vector<std::string>{"anon 0", "anon 1", "anon 2", "alert 0", "alert 1", "alert 2",
                                                  "trusted", "trusted", "trusted", "trusted", "trusted"}));
  // Outside any scope rows are trusted.
  LogServerStatus(ESL_Info, "service");
  EXPECT_EQ(Messages().back(), "service");

  // No summary before the minute is over; one once it is, without a further row.
  StatusBudget::NoteDropped();
  EXPECT_EQ(Messages().size(), 12u);
  FNow += std::chrono::minutes(1);
  StatusBudget::NoteDropped();
  StatusBudget::NoteDropped();
  ASSERT_EQ(Messages().size(), 13u);
  EXPECT_EQ(Messages().back(),
            "8 status messages from callers without a login were not stored in the last minute (at most 3 a minute "
            "are kept)");

  // A new minute has a new budget.
  TStatusOriginScope anonymous(EStatusOrigin::Anonymous);
  TDBStatus2::AddStatus(ESL_Error, "next minute");
  EXPECT_EQ(Messages().back(), "next minute");
}

}  // namespace
}  // namespace vlm
