#include "service/stores/session_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "model/errors.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

// Gives each test a freshly connected store on top of what TStoreTest sets up. The store is made
// after the base is ready and destroyed before the base tears down, so it does not outlive what
// the base provides. Connect returns its error as text, and the ASSERT in SetUp keeps the test
// body from running on a store that did not open.
class SessionStoreTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    FSessions = std::make_unique<TDBSessions>();
    ASSERT_EQ(FSessions->Connect(true), "");
  }
  void TearDown() override {
    FSessions.reset();
    TStoreTest::TearDown();
  }
  std::unique_ptr<TDBSessions> FSessions;
};

TEST_F(SessionStoreTest, LoginsAreCountedAndListed) {
  FSessions->AddNewSession("S1");
  FSessions->AddNewSession("S2");
  FSessions->AddNewSession("S3");
  EXPECT_EQ(FSessions->Count(), 3);
  EXPECT_EQ(FSessions->CountWithUser(), 0);

  EXPECT_TRUE(FSessions->UpdateSession("S1", "bob", "10.0.0.7", "admin"));
  EXPECT_TRUE(FSessions->UpdateSession("S2", "carol", "10.0.0.8", ""));
  EXPECT_TRUE(FSessions->UpdateSession("S3", "", "", ""));  // no user: stays uncounted
  EXPECT_EQ(FSessions->CountWithUser(), 2);
  ASSERT_TRUE(FSessions->Mirrored());  // the file has taken the changes
  EXPECT_EQ(FSessions->QueryInt64("SELECT count(*) FROM VLMSessions2 WHERE Roles IS NULL AND ID = 'S2'"), 1);

  SessionArray list = FSessions->Sessions();
  std::sort(list.Items().begin(), list.Items().end(),
            [](const auto& a, const auto& b) { return a.SessionID < b.SessionID; });
  EXPECT_EQ(list.Items(),
            (std::vector<SessionStructRecord>{
                {"S1", "bob", "10.0.0.7", "admin"}, {"S2", "carol", "10.0.0.8", ""}, {"S3", "", "", ""}}));

  FSessions->DeleteSession("S1");
  EXPECT_EQ(FSessions->Count(), 2);
  EXPECT_EQ(FSessions->CountWithUser(), 1);
  FSessions->DeleteAllSessions();
  EXPECT_EQ(FSessions->Count(), 0);
  EXPECT_EQ(FSessions->Sessions().Count(), 0);
}

// The file's rows, in the order of their identifiers.
std::vector<SessionStructRecord> FileRows(TDBSessions& aStore) {
  std::vector<SessionStructRecord> rows;
  aStore.Query("SELECT ID, Username, IPAddress, Roles FROM VLMSessions2 ORDER BY ID", {}, [&](const TStatement& aRow) {
    rows.push_back({aRow.ColumnText(0), aRow.ColumnText(1), aRow.ColumnText(2), aRow.ColumnText(3)});
  });
  return rows;
}

std::vector<SessionStructRecord> SortedByID(SessionArray aSessions) {
  auto rows = aSessions.Items();
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.SessionID < b.SessionID; });
  return rows;
}

// No call waits for the file: while another thread holds the file (a long write), the
// sessions change and are counted and listed; the file takes the changes afterwards, in
// the order they were made.
TEST_F(SessionStoreTest, CallsGoOnWhileTheFileIsBusyAndItTakesTheChangesInOrder) {
  std::promise<void> held, release;
  std::thread writer([&] {
    auto lock = FSessions->Lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  FSessions->AddNewSession("S1");
  FSessions->AddNewSession("S2");
  FSessions->AddNewSession("S3");
  EXPECT_TRUE(FSessions->UpdateSession("S1", "bob", "10.0.0.7", "admin"));
  EXPECT_TRUE(FSessions->UpdateSession("S2", "carol", "10.0.0.8", ""));
  EXPECT_TRUE(FSessions->UpdateSession("S2", "dave", "10.0.0.9", ""));  // the later change wins
  FSessions->DeleteSession("S3");
  FSessions->AddNewSession("S3");  // the same identifier again, after its delete
  EXPECT_EQ(FSessions->Count(), 3);
  EXPECT_EQ(FSessions->CountWithUser(), 2);
  EXPECT_EQ(FSessions->Sessions().Count(), 3);
  release.set_value();
  writer.join();

  ASSERT_TRUE(FSessions->Mirrored());
  EXPECT_EQ(FileRows(*FSessions), SortedByID(FSessions->Sessions()));
  EXPECT_EQ(FileRows(*FSessions),
            (std::vector<SessionStructRecord>{
                {"S1", "bob", "10.0.0.7", "admin"}, {"S2", "dave", "10.0.0.9", ""}, {"S3", "", "", ""}}));
}

// Logins and logouts of many threads at once: the file ends with exactly the sessions in
// memory, and the count of logged-in sessions follows every change.
TEST_F(SessionStoreTest, ConcurrentChangesLeaveTheFileEqualToMemory) {
  constexpr int kThreads = 8, kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "T" + std::to_string(t) + "-" + std::to_string(i);
        FSessions->AddNewSession(id);
        FSessions->UpdateSession(id, "user" + std::to_string(t), "10.0.0." + std::to_string(t), "");
        // Every third session stays logged in, every third one without a user.
        if (i % 3 == 0) FSessions->DeleteSession(id);
        if (i % 3 == 1) FSessions->UpdateSession(id, "", "", "");
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(FSessions->Count(), kThreads * (kRounds - kRounds / 3));
  EXPECT_EQ(FSessions->CountWithUser(), kThreads * kRounds / 3);
  ASSERT_TRUE(FSessions->Mirrored());
  EXPECT_EQ(FileRows(*FSessions), SortedByID(FSessions->Sessions()));
}

TEST_F(SessionStoreTest, DuplicateAndMissingSessionsAreLoggedNotRaisedWithTagsForIdentifiers) {
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  const std::string gone = "FEDCBA9876543210FEDCBA9876543210";
  FSessions->AddNewSession(id);
  EXPECT_NO_THROW(FSessions->AddNewSession(id));
  EXPECT_EQ(FSessions->Count(), 1);
  EXPECT_EQ(DebugLogCount("TDBSessions.AddSession: Duplicate session: " + SecretLogTag(id) + "\r\n"), 1);

  // A failed update returns false and leaves two lines, the reason and the call with its
  // arguments; both name the session by its tag.
  EXPECT_FALSE(FSessions->UpdateSession(gone, "bob", "10.0.0.7", ""));
  EXPECT_EQ(DebugLogCount("TDBSessions.UpdateSession: Session details cannot be updated because session does not "
                          "exist: " +
                          SecretLogTag(gone) + " (bob)\r\n"),
            1);
  EXPECT_EQ(DebugLogCount("TDBSessions.UpdateSession, " + SecretLogTag(gone) + ", bob\r\n"), 1);
  // Deleted before the search below, so that whatever the deletion logs is searched too.
  FSessions->DeleteSession(id);
  // Neither identifier reaches the debug log (LogServerStatus writes the same lines).
  for (const auto& secret : {id, gone}) EXPECT_EQ(DebugLogCount(secret), 0) << secret;
}

TEST_F(SessionStoreTest, EveryStartBeginsWithAnEmptyTable) {
  FSessions->AddNewSession("S1");
  FSessions->UpdateSession("S1", "bob", "10.0.0.7", "");
  // The first store closes with S1 still in it, so the count of 0 below comes from the new start
  // and not from a deletion.
  FSessions.reset();

  TDBSessions restarted;
  ASSERT_EQ(restarted.Connect(true), "");
  EXPECT_EQ(restarted.Count(), 0);
  EXPECT_EQ(restarted.QueryInt64("PRAGMA synchronous;"), 0);  // OFF: nothing here outlives the run
}

// The file fills up: every session keeps working in memory, the failure is logged once,
// and once the file has room again the next change writes the whole table.
TEST_F(SessionStoreTest, AFullFileKeepsSessionsInMemoryAndTheMirrorCatchesUp) {
  FSessions->SetMirrorRetryInterval(std::chrono::milliseconds(0));
  FSessions->Execute("PRAGMA max_page_count = 6;");
  const std::string id(1500, 's');
  for (int i = 0; i < 40; ++i) EXPECT_NO_THROW(FSessions->AddNewSession(id + std::to_string(i)));
  EXPECT_FALSE(FSessions->Mirrored());
  EXPECT_EQ(FSessions->Count(), 40);
  EXPECT_TRUE(FSessions->UpdateSession(id + "7", "bob", "10.0.0.7", "admin"));
  EXPECT_EQ(FSessions->CountWithUser(), 1);
  FSessions->DeleteSession(id + "0");
  EXPECT_EQ(FSessions->Count(), 39);
  EXPECT_EQ(FSessions->Sessions().Items().front().SessionID, id + "1");
  EXPECT_FALSE(FSessions->Mirrored());  // every change so far has reached the file or failed there
  EXPECT_EQ(DebugLogCount("the sessions database cannot be written (database or disk is full"), 1);
  EXPECT_LT(FSessions->QueryInt64("SELECT count(*) FROM VLMSessions2;"), 39);

  FSessions->Execute("PRAGMA max_page_count = 1000;");
  FSessions->AddNewSession("S-after");
  EXPECT_TRUE(FSessions->Mirrored());
  EXPECT_EQ(DebugLogCount("TDBSessions.AddSession: the sessions database is written again"), 1);
  EXPECT_EQ(FSessions->QueryInt64("SELECT count(*) FROM VLMSessions2;"), 40);
  EXPECT_EQ(FSessions->QueryInt64("SELECT count(*) FROM VLMSessions2 WHERE Username='bob' AND Roles='admin';"), 1);
  // From now on single changes again.
  FSessions->DeleteSession("S-after");
  EXPECT_TRUE(FSessions->Mirrored());
  EXPECT_EQ(FSessions->QueryInt64("SELECT count(*) FROM VLMSessions2;"), 39);
}

TEST_F(SessionStoreTest, AStoreWithoutItsFileAnswersFromMemory) {
  TDBSessions closed;  // never connected
  EXPECT_EQ(closed.Count(), 0);
  EXPECT_FALSE(closed.UpdateSession("S1", "bob", "", ""));
  EXPECT_NO_THROW(closed.DeleteSession("S1"));
  EXPECT_EQ(closed.Sessions().Count(), 0);

  closed.AddNewSession("S1");
  closed.AddNewSession("S2");
  EXPECT_TRUE(closed.UpdateSession("S1", "bob", "10.0.0.7", ""));
  EXPECT_EQ(closed.Sessions().Items(),
            (std::vector<SessionStructRecord>{{"S1", "bob", "10.0.0.7", ""}, {"S2", "", "", ""}}));
  EXPECT_FALSE(closed.Mirrored());
  // Two additions and one update miss the file, but the failure is logged once.
  EXPECT_EQ(DebugLogCount("the sessions database cannot be written (Database not connected: sessions2.db)"), 1);
}

// Several nodes on one PostgreSQL database: each node's store is a TDBSessions of its own.
class SharedSessionStoreTest : public test::TBackendStoreTest {};

TEST_P(SharedSessionStoreTest, NodesShareTheirSessionsAndAStartKeepsThem) {
  TDBSessions nodeA;
  ASSERT_EQ(nodeA.Connect(true), "");
  nodeA.AddNewSession("S1");
  EXPECT_TRUE(nodeA.UpdateSession("S1", "bob", "10.0.0.7", "admin"));
  TDBSessions nodeB;
  ASSERT_EQ(nodeB.Connect(true), "");  // a node that starts keeps the sessions of the others
  nodeB.AddNewSession("S2");
  // nodeB never added S1 itself, so the duplicate is found in the shared database. The row keeps
  // the user and roles set through nodeA, as the lookup below shows.
  EXPECT_NO_THROW(nodeB.AddNewSession("S1"));
  EXPECT_EQ(DebugLogCount("TDBSessions.AddSession: Duplicate session: " + SecretLogTag("S1")), 1);
  EXPECT_FALSE(nodeB.UpdateSession("S9", "carol", "", ""));

  const auto found = nodeB.FindShared("S1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Session, (SessionStructRecord{"S1", "bob", "10.0.0.7", "admin"}));
  EXPECT_FALSE(nodeB.FindShared("S9").has_value());
  // The counts (the session cap) and the listing are those of every node.
  EXPECT_EQ(nodeA.Count(), 2);
  EXPECT_EQ(nodeA.CountWithUser(), 1);
  EXPECT_EQ(nodeA.Sessions().Items(),
            (std::vector<SessionStructRecord>{{"S1", "bob", "10.0.0.7", "admin"}, {"S2", "", "", ""}}));

  // A logout on one node: the other learns it when it confirms the sessions it holds.
  nodeA.DeleteSession("S1");
  // The first list holds the sessions nodeB has, the second those called, and the last argument is
  // the idle time allowed. S1 is returned because its row is gone; S2 still exists and is not
  // reported.
  EXPECT_EQ(nodeB.Confirm({"S1", "S2"}, {"S2"}, std::chrono::hours(1)), std::vector<std::string>{"S1"});
  EXPECT_EQ(nodeB.Count(), 1);
}

TEST_P(SharedSessionStoreTest, ConfirmRecordsCallsAndRemovesTheSessionsOfADeadNode) {
  TDBSessions node;
  ASSERT_EQ(node.Connect(true), "");
  node.AddNewSession("left");  // by a node that died an hour ago
  node.AddNewSession("used");  // called now on some node
  // LastCall counts milliseconds: 3600000 is one hour, taken off both rows so that the test need
  // not wait.
  node.Execute("UPDATE VLMSessions2 SET LastCall = LastCall - 3600000");
  ASSERT_TRUE(node.FindShared("used").has_value());
  // The lookup just before did not count as a call, or the idle time would have started again.
  EXPECT_GE(node.FindShared("used")->IdleFor, std::chrono::hours(1));

  // Both sessions are an hour idle, past the limit of 30 minutes. "used" survives because the
  // second list reports a call, which renews its LastCall, while "left" is removed. The result is
  // empty because "used" still exists and "left" was not in the first list.
  EXPECT_EQ(node.Confirm({"used"}, {"used"}, std::chrono::minutes(30)), std::vector<std::string>{});
  EXPECT_FALSE(node.FindShared("left").has_value());
  ASSERT_TRUE(node.FindShared("used").has_value());
  EXPECT_LT(node.FindShared("used")->IdleFor, std::chrono::hours(1));
  EXPECT_EQ(node.Count(), 1);
}

// Not run on SQLite: there each start empties the table, as tested above, so S1 would not survive
// the start of nodeB.
INSTANTIATE_TEST_SUITE_P(Backends, SharedSessionStoreTest, ::testing::Values(EDBBackend::PostgreSQL),
                         test::BackendName);

}  // namespace
}  // namespace vlm
