#include "service/stores/session_store.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "model/errors.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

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
  EXPECT_EQ(FSessions->QueryInt64("SELECT count(*) FROM VLMSessions2 WHERE Roles IS NULL AND ID = 'S2'"), 1);

  SessionArray list = FSessions->Sessions();
  std::sort(list.Items().begin(), list.Items().end(),
            [](const auto& a, const auto& b) { return a.SessionID < b.SessionID; });
  EXPECT_EQ(list.Items(), (std::vector<SessionStructRecord>{{"S1", "bob", "10.0.0.7", "admin"},
                                                           {"S2", "carol", "10.0.0.8", ""},
                                                           {"S3", "", "", ""}}));

  FSessions->DeleteSession("S1");
  EXPECT_EQ(FSessions->Count(), 2);
  EXPECT_EQ(FSessions->CountWithUser(), 1);
  FSessions->DeleteAllSessions();
  EXPECT_EQ(FSessions->Count(), 0);
  EXPECT_EQ(FSessions->Sessions().Count(), 0);
}

TEST_F(SessionStoreTest, DuplicateAndMissingSessionsAreLoggedNotRaisedWithTagsForIdentifiers) {
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  const std::string gone = "FEDCBA9876543210FEDCBA9876543210";
  FSessions->AddNewSession(id);
  EXPECT_NO_THROW(FSessions->AddNewSession(id));
  EXPECT_EQ(FSessions->Count(), 1);
  EXPECT_EQ(DebugLogCount("TDBSessions.AddSession: Duplicate session: " + SecretLogTag(id) + "\r\n"), 1);

  EXPECT_FALSE(FSessions->UpdateSession(gone, "bob", "10.0.0.7", ""));
  EXPECT_EQ(DebugLogCount("TDBSessions.UpdateSession: Session details cannot be updated because session does not "
                          "exist: " + SecretLogTag(gone) + " (bob)\r\n"),
            1);
  EXPECT_EQ(DebugLogCount("TDBSessions.UpdateSession, " + SecretLogTag(gone) + ", bob\r\n"), 1);
  FSessions->DeleteSession(id);
  // Neither identifier reaches the debug log (LogServerStatus writes the same lines).
  for (const auto& secret : {id, gone}) EXPECT_EQ(DebugLogCount(secret), 0) << secret;
}

TEST_F(SessionStoreTest, EveryStartBeginsWithAnEmptyTable) {
  FSessions->AddNewSession("S1");
  FSessions->UpdateSession("S1", "bob", "10.0.0.7", "");
  FSessions.reset();

  TDBSessions restarted;
  ASSERT_EQ(restarted.Connect(true), "");
  EXPECT_EQ(restarted.Count(), 0);
  EXPECT_EQ(restarted.QueryInt64("PRAGMA synchronous;"), 0);  // OFF: nothing here outlives the run
}

TEST_F(SessionStoreTest, FullDiskRaisesDiskFull) {
  FSessions->Execute("PRAGMA max_page_count = 6;");
  const std::string id(1500, 's');
  try {
    for (int i = 0; i < 100; ++i) FSessions->AddNewSession(id + std::to_string(i));
    FAIL() << "the session table never filled up";
  } catch (const EVLMDiskFull& e) {
    EXPECT_STREQ(e.what(), "This disk is full on the server: database or disk is full");
  }
}

TEST_F(SessionStoreTest, ClosedStoreAnswersNeutrally) {
  TDBSessions closed;  // never connected
  EXPECT_EQ(closed.Count(), 0);
  EXPECT_FALSE(closed.UpdateSession("S1", "bob", "", ""));
  EXPECT_NO_THROW(closed.DeleteSession("S1"));
  EXPECT_THROW(closed.Sessions(), std::runtime_error);
  EXPECT_EQ(DebugLogCount("TDBSessions.Count: Database not connected: sessions2.db (runtime_error)"), 1);
}

}  // namespace
}  // namespace vlm
