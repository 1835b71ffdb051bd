#include "service/stores/audit_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/datetime.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

constexpr double kMinute = 1.0 / 1440;

AuditStructRecord Entry(TDateTime aTime, const std::string& aUser, const std::string& aFunction,
                        const std::string& aArgument = "arg", const std::string& aOutcome = "success") {
  return {aTime, aUser, "127.0.0.1", aFunction, aArgument, aOutcome};
}

std::vector<std::string> Functions(const AuditArray& aList) {
  std::vector<std::string> names;
  for (const auto& item : aList) names.push_back(item.FunctionName);
  return names;
}

class AuditStoreTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    if (IsSkipped()) return;
    std::string error = "not called";
    DBAudit::DBConnect(error);
    ASSERT_EQ(error, "");
    FStore = DBAudit::Instance();
    ASSERT_TRUE(FStore);
    FNow = NowUTC();
  }
  void TearDown() override {
    FStore.reset();
    DBAudit::DBDisconnect();
    TBackendStoreTest::TearDown();
  }

  std::shared_ptr<TDBAudit> FStore;
  TDateTime FNow = 0;
};

VLM_ON_BOTH_BACKENDS(AuditStoreTest);

TEST_P(AuditStoreTest, EntriesComeBackWholeByRangeAndUser) {
  const AuditStructRecord odd{FNow - 3 * kMinute, "Émile", "::1", "AddUser", "quote ' \" and ; -- drop", "Error: x"};
  ASSERT_TRUE(FStore->Add(odd));
  ASSERT_TRUE(FStore->Add(Entry(FNow - 2 * kMinute, "admin", "DeleteUser")));
  ASSERT_TRUE(FStore->Add(Entry(FNow - 1 * kMinute, "bob", "AddGroup")));
  ASSERT_TRUE(FStore->Add(Entry(FNow - 10, "admin", "SetConfig")));  // ten days ago

  // Every field as it was written, times to the millisecond; the listing waits for the writer.
  const AuditArray all = TDBAudit2::Get(kMinDateTime, FNow + 1, "", 0);
  EXPECT_EQ(Functions(all), (std::vector<std::string>{"SetConfig", "AddUser", "DeleteUser", "AddGroup"}));
  ASSERT_EQ(all.Count(), 4);
  AuditStructRecord back = all.Items()[1];
  EXPECT_NEAR(back.AuditTime, odd.AuditTime, 0.001 / 86400);
  back.AuditTime = odd.AuditTime;
  EXPECT_EQ(back, odd);

  struct Case {
    TDateTime from, to;
    std::string user;
    std::vector<std::string> expected;
  } cases[] = {
      {FNow - 150.0 / 86400, FNow, "", {"DeleteUser", "AddGroup"}},
      {FNow - 1, FNow, "ADMIN", {"DeleteUser"}},  // user names compare without regard to case
      {kMinDateTime, FNow, "admin", {"SetConfig", "DeleteUser"}},
      {FNow - 2 * kMinute, FNow - 2 * kMinute, "", {"DeleteUser"}},  // both ends included
      {FNow - 1, FNow, "nobody", {}},
      {FNow, FNow - 1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Functions(FStore->Get(c.from, c.to, c.user, 0)), c.expected);
  }
}

TEST_P(AuditStoreTest, CappedListKeepsTheNewestAndEndsInTheMarker) {
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(FStore->Add(Entry(FNow - (7 - i) * kMinute, "admin", "F" + std::to_string(i))));
  // Entries of the same instant keep the order they were written in.
  ASSERT_TRUE(FStore->Add(Entry(FNow, "admin", "G1")));
  ASSERT_TRUE(FStore->Add(Entry(FNow, "admin", "G2")));

  const AuditArray capped = FStore->Get(kMinDateTime, FNow, "", 3);
  EXPECT_EQ(Functions(capped), (std::vector<std::string>{"F5", "F6", "G1", "G2"}));
  ASSERT_EQ(capped.Count(), 4);
  EXPECT_EQ(capped.Items().back().Outcome, kLimitMarker);
  EXPECT_EQ(capped.Items()[2].Outcome, "success");

  // A range within the cap is not marked; no cap lists everything.
  const AuditArray within = FStore->Get(kMinDateTime, FNow, "", 9);
  EXPECT_EQ(within.Count(), 9);
  for (const auto& item : within) EXPECT_EQ(item.Outcome, "success");
  EXPECT_EQ(FStore->Get(kMinDateTime, FNow, "", 0).Count(), 9);
  EXPECT_EQ(Functions(FStore->Get(kMinDateTime, FNow, "", 0)).back(), "G2");
}

TEST_P(AuditStoreTest, PruningRemovesWhatIsOlderThanTheDays) {
  ASSERT_TRUE(FStore->Add(Entry(FNow - 40, "admin", "Old")));
  ASSERT_TRUE(FStore->Add(Entry(FNow - 29.9, "admin", "Young")));
  ASSERT_TRUE(FStore->Add(Entry(FNow, "admin", "New")));
  FStore->Flush();
  TDBAudit2::DeleteOlderThanDays(30);
  EXPECT_EQ(Functions(FStore->Get(kMinDateTime, FNow + 1, "", 0)), (std::vector<std::string>{"Young", "New"}));
  FStore->DeleteOlderThanDays(1, FNow + 0.5);
  EXPECT_EQ(Functions(FStore->Get(kMinDateTime, FNow + 1, "", 0)), (std::vector<std::string>{"New"}));
}

TEST_P(AuditStoreTest, StoppingWritesEverythingQueued) {
  for (int i = 0; i < 500; ++i) TDBAudit2::Add(Entry(FNow, "admin", "F" + std::to_string(i)));
  FStore.reset();
  DBAudit::DBDisconnect();
  TDBAudit reopened;  // what the database holds now
  ASSERT_EQ(reopened.Connect(false), "");
  EXPECT_EQ(reopened.QueryInt64("SELECT count(*) FROM VLMAudit"), 500);
  EXPECT_EQ(reopened.QueryInt64("SELECT count(*) FROM VLMAudit WHERE FunctionName='F499'"), 1);
  // Without a store an entry is only noted.
  TDBAudit2::Add(Entry(FNow, "admin", "Lost"));
  EXPECT_EQ(DebugLogCount("the audit trail is not connected; not recorded, Lost"), 1);
}

TEST_P(AuditStoreTest, AStuckWriterDropsEntriesBeyondTheQueueInsteadOfGrowing) {
  std::size_t taken = 0;
  const std::size_t offered = 2 * TDBAudit::kMaxQueued + 10;
  {
    // The store's lock held here keeps the writer from committing. The writer may have
    // taken one batch off the queue before it stopped at the lock (how much depends on
    // when its thread ran), so twice the queue and more is offered: some must be dropped.
    auto lock = FStore->Lock();
    for (std::size_t i = 0; i < offered; ++i) taken += FStore->Add(Entry(FNow, "admin", "F")) ? 1 : 0;
  }
  EXPECT_GE(taken, TDBAudit::kMaxQueued);
  EXPECT_LE(taken, 2 * TDBAudit::kMaxQueued);
  FStore->Flush();
  EXPECT_EQ(FStore->Get(kMinDateTime, FNow + 1, "", 0).Count(), static_cast<int>(taken));
  EXPECT_EQ(DebugLogCount("audit entries are dropped"), 1);
  // The next entry that fits says how many were lost.
  EXPECT_TRUE(FStore->Add(Entry(FNow, "admin", "F")));
  EXPECT_EQ(DebugLogCount("audit entries were dropped"), 1);
}

}  // namespace
}  // namespace vlm
