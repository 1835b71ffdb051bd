// A data folder written by an earlier build of the stores (fixtures/upgrade, see
// upgrade_fixture.h) opened with the stores of this build: every record reads back as it
// was written, the files keep their schema, and the folder takes more writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/service/stores/store_fixture.h"
#include "tests/service/stores/upgrade_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
namespace up = test::upgrade;

const fs::path kFixtures = VLM_STORES_FIXTURES;

class UpgradeTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    fs::copy(kFixtures / "upgrade", FFolder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    up::DisconnectAll();
    TStoreTest::TearDown();
  }
};

TEST_F(UpgradeTest, EveryRecordReadsBackAsWrittenAndTheSchemaStays) {
  std::map<std::string, std::string> schema;
  for (const auto& file : up::DatabaseFiles()) {
    schema[file] = up::Schema(FFolder / file);
    ASSERT_FALSE(schema[file].empty()) << file;
  }
  up::ConnectAll();
  const std::string expected = up::ReadText(kFixtures / "upgrade.expected.txt");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(up::DumpStatus() + up::Dump(), expected);
  up::DisconnectAll();

  // Opening the files changed none of their tables or indexes, and new files get the
  // same ones.
  const fs::path fresh = FFolder / "fresh";
  fs::create_directories(fresh);
  SetServiceDataFolder(fresh);
  up::ConnectAll();
  {
    TDBSessions sessions;
    ASSERT_EQ(sessions.Connect(true), "");
  }
  up::DisconnectAll();
  for (const auto& file : up::DatabaseFiles()) {
    EXPECT_EQ(up::Schema(FFolder / file), schema[file]) << file;
    EXPECT_EQ(up::Schema(fresh / file), schema[file]) << file;
  }
}

TEST_F(UpgradeTest, TheFolderTakesMoreWrites) {
  up::ConnectAll();
  // Every kind of record once more, beside and linked to the old ones.
  ASSERT_EQ(TDBUsers2::AddSecurityProfile(up::Security("Auditors", "Read only", "E")), "");
  ASSERT_EQ(TDBUsers2::AddUser(up::User("dave", "New", "pw", "", "user", "Auditors")), "");
  GroupStruct group;
  group.Item = {"Laptops", "Travelling"};
  ASSERT_EQ(TDBUsers2::AddGroup(group), "");
  ASSERT_EQ(TDBUsers2::AddUserToGroup("dave", "Servers"), "");
  ASSERT_EQ(TDBUsers2::AddUserToGroup("alice", "Laptops"), "");
  ProfileStruct profile = up::Profile("Hourly", 2, true, "Every hour");
  ASSERT_EQ(TDBUsers2::UploadProfile(profile, "hourly", EUSFirstAndOnlyPart), "");
  ASSERT_EQ(TDBUsers2::AddProfileToGroup("Hourly", "Laptops"), "");
  // A new upload of an old profile keeps its group links.
  profile = up::Profile("DAILY", 4, false, "Every night, new");
  ASSERT_EQ(TDBUsers2::UploadProfile(profile, "daily v4", EUSFirstAndOnlyPart), "");
  ASSERT_EQ(TDBHistory2::AddHistory(up::Run(9, false)), "");
  ASSERT_EQ(TDBStatus2::AddStatus(ESL_Error, "Fixture: after the upgrade"), "");
  ASSERT_EQ(TDBHostnames2::AddHostname("new.example.org", true), "");
  ASSERT_EQ(TDBIPAddresses2::AddIP("172.16.", true), "");
  ASSERT_EQ(TDBUniqueLYNX2::AddUniqueID(UniqueLYNXStructRecord{"AGENT-3", "Laptop", "", "10.0.0.8", 0}), "");
  TDBAudit2::Add(up::Audit(46003.0, "dave", "Login", "OK"));
  // Duplicates are refused as before.
  EXPECT_EQ(TDBUsers2::AddGroup(group), "Duplicate groupname: Laptops");
  EXPECT_EQ(TDBHostnames2::AddHostname("BACKUP01.example.org", false), "Duplicate hostname: BACKUP01.example.org");

  EXPECT_EQ(TDBUsers2::GetSecurityProfiles().Count(), 6);  // AllAccess and the fixture's four
  EXPECT_EQ(TDBUsers2::GetUsers().Count(), 5);             // with the built-in admin
  std::string md5, roles;
  std::optional<SecurityStruct> security;
  ASSERT_TRUE(TDBUsers2::VerifyUser("DAVE", md5, roles, security));
  EXPECT_EQ(md5, TDBUsers2::PasswordMD5("pw"));
  ASSERT_TRUE(security);
  EXPECT_TRUE(security->Item.CanExportProfiles);
  EXPECT_FALSE(security->Item.CanImportProfiles);
  EXPECT_EQ(up::RenderNames("", TDBUsers2::GroupsUsers("servers")), up::RenderNames("", [] {
              StringsArray names;
              names.Add("alice");
              names.Add("dave");
              return names;
            }()));
  EXPECT_EQ(up::RenderNames("", TDBUsers2::UsersProfiles("alice")), up::RenderNames("", [] {
              StringsArray names;
              names.Add("DAILY");
              names.Add("Hourly");
              names.Add("weekly");
              return names;
            }()));
  EXPECT_EQ(TDBUsers2::DownloadProfile("daily", 1, 100), "daily v4");
  EXPECT_EQ(TDBUsers2::ProfilesGroups("Daily").Count(), 2);
  EXPECT_EQ(TDBHistory2::GetHistory(0, 36500, ETL_Days, "", "").Count(), 5);
  EXPECT_EQ(TDBHostnames2::Get().Count(), 3);
  EXPECT_EQ(TDBIPAddresses2::Get().Count(), 4);  // with the built-in 127.0.0.1
  EXPECT_EQ(TDBUniqueLYNX2::GetUniqueIDs().Count(), 3);
  EXPECT_EQ(TDBAudit2::Get(0.0, 1e6, "DAVE", 0).Count(), 1);
  EXPECT_NE(up::DumpStatus().find("Fixture: after the upgrade"), std::string::npos);

  // Deleting old records works as well.
  EXPECT_TRUE(TDBUsers2::DeleteGroup("Desktops"));
  EXPECT_TRUE(TDBUsers2::DeleteUser("carol"));
  EXPECT_TRUE(TDBUsers2::DeleteProfile("Retired"));
  EXPECT_EQ(TDBUsers2::GetProfileSize("Retired"), -1);
  EXPECT_EQ(TDBUsers2::GetGroups().Count(), 3);
  EXPECT_EQ(TDBUsers2::UsersGroups("alice").Count(), 2);
}

}  // namespace
}  // namespace vlm
