#include "service/stores/uniquelynx_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/status_store.h"

namespace vlm {
namespace {

class UniqueLYNXStore : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = std::filesystem::path(::testing::TempDir()) /
              ("uniquelynx_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directories(FFolder);
    SetServiceDataFolder(FFolder.string() + "/");
    SetDebugLogFolder(FFolder);
    std::string error;
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    DBUniqueLYNX::DBConnect(error);
    ASSERT_EQ(error, "");
  }
  void TearDown() override {
    DBUniqueLYNX::DBDisconnect();
    DBStatus::DBDisconnect();
    CloseDebugLog();
    std::filesystem::remove_all(FFolder);
  }

  static UniqueLYNXStructRecord Agent(std::string id, std::string descr, std::string ip) {
    UniqueLYNXStructRecord r;
    r.UniqueID = std::move(id);
    r.Description = std::move(descr);
    r.FromIP = std::move(ip);
    return r;
  }

  static std::vector<UniqueLYNXStructRecord> List() { return TDBUniqueLYNX2::GetUniqueIDs().Items(); }

  static bool StatusHas(std::string_view text) {
    for (const auto& s : TDBStatus2::Get(1000, 1, ETL_Days, ESL_Debug, ESL_Critical))
      if (s.StatusMessage.find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path FFolder;
};

TEST_F(UniqueLYNXStore, RegisteringInsertsAndReRegisteringRefreshesButKeepsTheNote) {
  ASSERT_EQ(TDBUniqueLYNX2::AddUniqueID(Agent("Agent-1", "first box", "10.0.0.1")), "");
  auto rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UniqueID, "Agent-1");
  EXPECT_EQ(rows[0].Description, "first box");
  EXPECT_EQ(rows[0].UserDescription, "");
  EXPECT_EQ(rows[0].FromIP, "10.0.0.1");
  EXPECT_LT(std::fabs(rows[0].LastAccessDate - NowUTC()) * 86400.0, 1.0);

  ASSERT_EQ(TDBUniqueLYNX2::UpdateUserDescr("agent-1", "server room"), "");
  // The same instance in another letter case, from elsewhere.
  ASSERT_EQ(TDBUniqueLYNX2::AddUniqueID(Agent("AGENT-1", "renamed box", "10.0.0.2")), "");
  rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UniqueID, "Agent-1");
  EXPECT_EQ(rows[0].Description, "renamed box");
  EXPECT_EQ(rows[0].FromIP, "10.0.0.2");
  EXPECT_EQ(rows[0].UserDescription, "server room");

  ASSERT_EQ(TDBUniqueLYNX2::UpdateUserDescr("Agent-1", ""), "");  // an empty note is stored as such
  EXPECT_EQ(List()[0].UserDescription, "");
}

TEST_F(UniqueLYNXStore, UnknownInstancesAndDuplicates) {
  EXPECT_EQ(TDBUniqueLYNX2::UpdateUserDescr("ghost", "x"),
            "User description cannot be updated because UniqueID does not exist: ghost");
  EXPECT_TRUE(StatusHas("TDBUniqueLYNX.UpdateUserDescr: User description cannot be updated"));
  EXPECT_TRUE(TDBUniqueLYNX2::DeleteUniqueID("ghost"));

  TDBUniqueLYNX store;
  ASSERT_EQ(store.Connect(false), "");
  ASSERT_EQ(store.AddUniqueID(Agent("dup", "a", "1.1.1.1")), "");
  EXPECT_EQ(store.AddUniqueID(Agent("DUP", "b", "1.1.1.2")), "Duplicate Unique ID (DUP)");
  EXPECT_TRUE(StatusHas("TDBUniqueLYNX.AddUniqueID: Duplicate Unique ID (DUP)"));
  EXPECT_FALSE(store.UpdateUniqueID(Agent("ghost", "a", "1.1.1.1")));
  EXPECT_TRUE(StatusHas("UniqueID details cannot be updated because UniqueID does not exist: ghost"));
  EXPECT_TRUE(store.UniqueIDExists("Dup"));

  EXPECT_TRUE(TDBUniqueLYNX2::DeleteUniqueID("dUp"));
  EXPECT_TRUE(List().empty());
}

TEST_F(UniqueLYNXStore, ConcurrentRegistrationsOfOneNewInstanceAllSucceedWithOneRow) {
  constexpr int kRounds = 30, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::latch start(kThreads);
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = TDBUniqueLYNX2::AddUniqueID(Agent(i % 2 ? id : "RACE" + id.substr(4), "box", "10.1.1.1"));
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_EQ(r, "") << id;
  }
  EXPECT_EQ(List().size(), size_t(kRounds));
}

TEST_F(UniqueLYNXStore, FacadeWithoutAConnectedStoreRaises) {
  DBUniqueLYNX::DBDisconnect();
  EXPECT_THROW(TDBUniqueLYNX2::GetUniqueIDs(), std::runtime_error);
  EXPECT_THROW(TDBUniqueLYNX2::AddUniqueID(Agent("x", "y", "z")), std::runtime_error);
}

}  // namespace
}  // namespace vlm
