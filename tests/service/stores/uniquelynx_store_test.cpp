/*
 * Tests the store of registered instances on each back end, both through the static calls of
 * TDBUniqueLYNX2 and through store objects used directly. The fixture connects the status store as
 * well, because a refused call is checked twice: by the answer it returns and by the message it
 * leaves in the status log. IDs are matched without regard to letter case throughout. The last
 * test covers the installer kept by the PostgreSQL back end.
 */
#include "service/stores/uniquelynx_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/status_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

class UniqueLYNXStore : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    // GTEST_SKIP in the base class returns only from the base SetUp. Without this check the stores
    // would be connected although no schema had been chosen for them.
    if (IsSkipped()) return;
    std::string error;
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    DBUniqueLYNX::DBConnect(error);
    ASSERT_EQ(error, "");
  }
  // GoogleTest runs this after a skipped SetUp too, and one test disconnects by itself, so both
  // disconnects must tolerate a store that is not connected. They come before the base call, which
  // removes the folder holding the files.
  void TearDown() override {
    DBUniqueLYNX::DBDisconnect();
    DBStatus::DBDisconnect();
    TBackendStoreTest::TearDown();
  }

  static UniqueLYNXStructRecord Agent(std::string id, std::string descr, std::string ip) {
    UniqueLYNXStructRecord r;
    r.UniqueID = std::move(id);
    r.Description = std::move(descr);
    r.FromIP = std::move(ip);
    return r;
  }

  static std::vector<UniqueLYNXStructRecord> List() { return TDBUniqueLYNX2::GetUniqueIDs().Items(); }

  // Matches a part of the message, so callers can look for a prefix and leave out the rest of the
  // text.
  static bool StatusHas(std::string_view text) {
    for (const auto& s : TDBStatus2::Get(1000, 1, ETL_Days, ESL_Debug, ESL_Critical))
      if (s.StatusMessage.find(text) != std::string::npos) return true;
    return false;
  }
};

VLM_ON_BOTH_BACKENDS(UniqueLYNXStore);

TEST_P(UniqueLYNXStore, RegisteringInsertsAndReRegisteringRefreshesButKeepsTheNote) {
  ASSERT_EQ(TDBUniqueLYNX2::AddUniqueID(Agent("Agent-1", "first box", "10.0.0.1")), "");
  auto rows = List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UniqueID, "Agent-1");
  EXPECT_EQ(rows[0].Description, "first box");
  EXPECT_EQ(rows[0].UserDescription, "");
  EXPECT_EQ(rows[0].FromIP, "10.0.0.1");
  // Dates count in days, so the difference times 86400 is in seconds: the row must have been
  // stamped within the last second.
  EXPECT_LT(std::fabs(rows[0].LastAccessDate - NowUTC()) * 86400.0, 1.0);

  ASSERT_EQ(TDBUniqueLYNX2::UpdateUserDescr("agent-1", "server room"), "");
  // The same instance in another letter case, from elsewhere.
  ASSERT_EQ(TDBUniqueLYNX2::AddUniqueID(Agent("AGENT-1", "renamed box", "10.0.0.2")), "");
  rows = List();
  ASSERT_EQ(rows.size(), 1u);
  // Re-registering as AGENT-1 keeps the spelling of the first registration.
  EXPECT_EQ(rows[0].UniqueID, "Agent-1");
  EXPECT_EQ(rows[0].Description, "renamed box");
  EXPECT_EQ(rows[0].FromIP, "10.0.0.2");
  EXPECT_EQ(rows[0].UserDescription, "server room");

  ASSERT_EQ(TDBUniqueLYNX2::UpdateUserDescr("Agent-1", ""), "");  // an empty note is stored as such
  EXPECT_EQ(List()[0].UserDescription, "");
}

TEST_P(UniqueLYNXStore, UnknownInstancesAndDuplicates) {
  EXPECT_EQ(TDBUniqueLYNX2::UpdateUserDescr("ghost", "x"),
            "User description cannot be updated because UniqueID does not exist: ghost");
  EXPECT_TRUE(StatusHas("TDBUniqueLYNX.UpdateUserDescr: User description cannot be updated"));
  EXPECT_TRUE(TDBUniqueLYNX2::DeleteUniqueID("ghost"));

  // Unlike the facade, which refreshes a known instance, AddUniqueID of the store itself refuses a
  // duplicate.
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

TEST_P(UniqueLYNXStore, ConcurrentRegistrationsOfOneNewInstanceAllSucceedWithOneRow) {
  constexpr int kRounds = 30, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Each round uses a new ID, because the race is about the first insert. Odd threads register
    // "race-7" and even ones "RACE-7", which count as one instance.
    const std::string id = "race-" + std::to_string(round);
    std::latch start(kThreads);
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds the threads until all eight have arrived, so that their calls overlap. Each then
        // writes only its own element of results, which needs no lock.
        start.arrive_and_wait();
        results[i] = TDBUniqueLYNX2::AddUniqueID(Agent(i % 2 ? id : "RACE" + id.substr(4), "box", "10.1.1.1"));
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_EQ(r, "") << id;
  }
  EXPECT_EQ(List().size(), size_t(kRounds));
}

TEST_P(UniqueLYNXStore, FacadeWithoutAConnectedStoreRaises) {
  DBUniqueLYNX::DBDisconnect();
  EXPECT_THROW(TDBUniqueLYNX2::GetUniqueIDs(), std::runtime_error);
  EXPECT_THROW(TDBUniqueLYNX2::AddUniqueID(Agent("x", "y", "z")), std::runtime_error);
}

// The installer kept in the database: parts read across the boundaries of the stored
// parts, and a new installer replacing the old one whole.
TEST_P(UniqueLYNXStore, TheInstallerIsKeptInTheDatabaseOnPostgreSqlOnly) {
  auto store = DBUniqueLYNX::Instance();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->KeepsInstaller(), OnPostgreSql());
  EXPECT_FALSE(store->StoredInstaller().has_value());
  if (!OnPostgreSql()) return;
  constexpr std::int64_t kPart = TDBUniqueLYNX::kInstallerPartSize;
  std::string bytes(static_cast<std::size_t>(2 * kPart + 1000), '\0');
  // i * 7 repeats every 256 bytes; i / 251 breaks that up, so a read shifted by 256 gives other
  // bytes. Byte 0 is 0, byte 256 is (1792 + 1) & 0xff = 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  const auto file = File("installer.exe");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // StoreInstaller gets it.
  std::ofstream(file, std::ios::binary) << bytes;
  store->StoreInstaller(file, "0123456789ABCDEF0123456789ABCDEF", "1.2.3.4");
  const auto stored = store->StoredInstaller();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(stored->MD5Hash, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(stored->Version, "1.2.3.4");
  struct Case {
    std::int64_t offset, count;
  };
  // With three parts, the last of 1000 bytes, {kPart - 1, kPart + 2} touches all of them, {2 *
  // kPart + 990, 50} is cut to the last 10 bytes, and the last two cases start at or past the end
  // and read nothing.
  const Case cases[] = {{0, 10},        {kPart - 3, 6},        {kPart, kPart},        {kPart - 1, kPart + 2},
                        {0, 3 * kPart}, {2 * kPart + 990, 50}, {2 * kPart + 1000, 5}, {5 * kPart, 1}};
  for (const Case& c : cases) {
    // substr shortens a count that is too long but throws for an offset past the end, hence the
    // separate empty case.
    const std::string expected =
        c.offset < static_cast<std::int64_t>(bytes.size())
            ? bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.count))
            : std::string();
    EXPECT_EQ(store->ReadInstaller(c.offset, c.count), expected) << c.offset << "+" << c.count;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
  store->StoreInstaller(file, "FEDCBA9876543210FEDCBA9876543210", "");
  EXPECT_EQ(store->ReadInstaller(0, 100), "short");
  EXPECT_EQ(store->StoredInstaller()->Version, "");
  // Reading "short" alone would not show parts left over from the larger first installer; the row
  // count does.
  EXPECT_EQ(store->QueryInt64("SELECT count(*) FROM VLMAgentInstallerPart"), 1);
}

}  // namespace
}  // namespace vlm
