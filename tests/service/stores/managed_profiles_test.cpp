// Managed profiles of the users store on each back end: rows, group links and the
// profiles' files (in "Profiles" on SQLite, in the database on PostgreSQL), with
// multi-part uploads and downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/json.h"
#include "service/stores/users_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

class ManagedProfilesTest : public test::TBackendStoreTest {
 protected:
  void SetUp() override {
    TBackendStoreTest::SetUp();
    if (IsSkipped()) return;
    FStore = Open();
  }
  void TearDown() override {
    FStore.reset();
    TBackendStoreTest::TearDown();
  }

  std::unique_ptr<TDBUsers> Open() {
    auto store = std::make_unique<TDBUsers>();
    EXPECT_EQ(store->Connect(true), "");
    return store;
  }

  static ProfileStruct Profile(std::string aName, int aVersion = 1, std::string aDescription = {}) {
    ProfileStruct profile;
    profile.Item.ProfileName = std::move(aName);
    profile.Item.ProfileVersion = aVersion;
    profile.Item.ProfileDesc = std::move(aDescription);
    profile.Item.ProfileGUID = "SENT-GUID";
    return profile;
  }

  // Uploads aContent in one part; returns the new GUID.
  std::string Publish(const std::string& aName, const std::string& aContent) {
    ProfileStruct profile = Profile(aName);
    EXPECT_EQ(FStore->UploadProfile(profile, aContent, EUSFirstAndOnlyPart), "");
    return profile.Item.ProfileGUID;
  }

  fs::path ProfilesFolder() const { return FFolder / "Profiles"; }

  std::string ReadFile(const fs::path& aPath) const {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The first column of a query's rows through the store's connection.
  static std::set<std::string> Column(TDBUsers& aStore, const std::string& aSQL) {
    std::set<std::string> values;
    aStore.Query(
        aSQL, {}, [&](const TStatement& aRow) { values.insert(aRow.ColumnText(0)); }, false);
    return values;
  }

  // The names of the profiles' files: in "Profiles", or the keys of their table.
  std::set<std::string> ProfileFiles() {
    if (OnPostgreSql()) return Column(*FStore, "SELECT Profilename FROM VLMProfileFiles");
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ProfilesFolder(), ec)) names.insert(entry.path().filename());
    return names;
  }

  // The content of a profile's file as stored.
  std::string StoredFile(const std::string& aName) {
    if (!OnPostgreSql()) return ReadFile(ProfilesFolder() / aName);
    std::string content = "<no file>";
    FStore->Query("SELECT Content FROM VLMProfileFiles WHERE Profilename = ?", {aName}, [&](const TStatement& aRow) {
      const std::vector<std::uint8_t> bytes = aRow.ColumnBlob(0);
      content.assign(bytes.begin(), bytes.end());
    });
    return content;
  }

  // The uploads in progress: the names of the files in "uploads", or the keys of their
  // table.
  std::set<std::string> UploadFiles(TDBUsers* aStore = nullptr) {
    if (OnPostgreSql()) return Column(aStore ? *aStore : *FStore, "SELECT DISTINCT Upload FROM VLMProfileUploads");
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(FFolder / kUploadsFolderName, ec))
      names.insert(entry.path().filename());
    return names;
  }

  // Every file below the data folder except the databases and the debug log.
  std::set<std::string> OtherFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(FFolder)) {
      const std::string name = entry.path().filename();
      if (name.rfind("users.db", 0) == 0 || name == "debug2.txt") continue;
      names.insert(fs::relative(entry.path(), FFolder));
    }
    return names;
  }

  std::optional<ProfileStructRecord> Row(const std::string& aName) {
    const ProfileArray profiles = FStore->GetManagedProfiles();
    for (const auto& profile : profiles)
      if (profile.ProfileName == aName) return profile;
    return std::nullopt;
  }

  std::unique_ptr<TDBUsers> FStore;
};

VLM_ON_BOTH_BACKENDS(ManagedProfilesTest);

std::vector<std::string> Sorted(const StringsArray& aList) {
  std::vector<std::string> names = aList.Items();
  std::sort(names.begin(), names.end());
  return names;
}

bool IsGUID(const std::string& aText) {
  return aText.size() == 32 && aText.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST_P(ManagedProfilesTest, OnePartUploadCreatesFileAndRow) {
  ProfileStruct profile = Profile("Nightly", 7, "nightly run");
  profile.Item.ImportSchedule = true;
  const std::string content("\x00\x01profile\xFF", 10);
  ASSERT_EQ(FStore->UploadProfile(profile, content, EUSFirstAndOnlyPart), "");

  EXPECT_TRUE(IsGUID(profile.Item.ProfileGUID)) << profile.Item.ProfileGUID;
  EXPECT_EQ(StoredFile("Nightly"), content);
  EXPECT_EQ(ProfileFiles(), (std::set<std::string>{"Nightly"}));

  const auto row = Row("Nightly");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, profile.Item);
  EXPECT_FALSE(row->DeleteProfile);
  EXPECT_EQ(FStore->GetProfileGUID("NIGHTLY"), profile.Item.ProfileGUID);
  EXPECT_EQ(FStore->GetProfileSize("nightly"), 10);
  EXPECT_EQ(FStore->GetProfileGUID("Other"), "");
}

TEST_P(ManagedProfilesTest, ThreePartUploadAppendsInOrderAndPublishesOnlyAtTheEnd) {
  const std::string oldGUID = Publish("Weekly", "old content");

  ProfileStruct profile = Profile("Weekly", 2);
  ASSERT_EQ(FStore->UploadProfile(profile, "first-", EUSFirstPart), "");
  ASSERT_EQ(FStore->UploadProfile(profile, "", EUSPart), "");
  ASSERT_EQ(FStore->UploadProfile(profile, "middle-", EUSPart), "");
  // Until the last part the previous upload is what everyone sees.
  EXPECT_EQ(FStore->DownloadProfile("Weekly", 1, 100), "old content");
  EXPECT_EQ(FStore->GetProfileGUID("Weekly"), oldGUID);
  EXPECT_EQ(Row("Weekly")->ProfileVersion, 1);
  EXPECT_EQ(ProfileFiles(), (std::set<std::string>{"Weekly"}));
  EXPECT_EQ(UploadFiles(), (std::set<std::string>{"weekly"}));

  ASSERT_EQ(FStore->UploadProfile(profile, "last", EUSLastPart), "");
  EXPECT_EQ(FStore->DownloadProfile("Weekly", 1, 100), "first-middle-last");
  EXPECT_EQ(UploadFiles(), std::set<std::string>{});
  EXPECT_TRUE(IsGUID(profile.Item.ProfileGUID));
  EXPECT_NE(profile.Item.ProfileGUID, oldGUID);
  EXPECT_EQ(FStore->GetProfileGUID("Weekly"), profile.Item.ProfileGUID);
  EXPECT_EQ(Row("Weekly")->ProfileVersion, 2);
  EXPECT_EQ(ProfileFiles(), (std::set<std::string>{"Weekly"}));
}

TEST_P(ManagedProfilesTest, PartsWithoutAFirstPartAndAbort) {
  const std::string notStarted = "The profile (P) cannot be uploaded because the upload was not started correctly";
  ProfileStruct profile = Profile("P");
  EXPECT_EQ(FStore->UploadProfile(profile, "x", EUSPart), notStarted);
  EXPECT_EQ(FStore->UploadProfile(profile, "x", EUSLastPart), notStarted);
  EXPECT_EQ(profile.Item.ProfileGUID, "SENT-GUID");

  ASSERT_EQ(FStore->UploadProfile(profile, "begun", EUSFirstPart), "");
  EXPECT_EQ(FStore->UploadProfile(profile, {}, EUSAbort), "");
  EXPECT_EQ(ProfileFiles(), std::set<std::string>{});
  EXPECT_EQ(FStore->UploadProfile(profile, "x", EUSLastPart), notStarted);
  EXPECT_FALSE(Row("P").has_value());
  EXPECT_EQ(DebugLogCount("TDBUsers.UploadProfile: Profile [P] upload was aborted by user: "), 1);

  // Parts of one upload may spell the name differently: it is one profile.
  ASSERT_EQ(FStore->UploadProfile(profile, "ab", EUSFirstPart), "");
  ProfileStruct upper = Profile("p");
  ASSERT_EQ(FStore->UploadProfile(upper, "cd", EUSLastPart), "");
  EXPECT_EQ(FStore->DownloadProfile("P", 1, 10), "abcd");
}

// An upload's temporary file lies where no profile's file can be: the upload of "Report"
// and the profile "Report.tmp" never share a file, whatever is uploaded, aborted or
// published meanwhile.
TEST_P(ManagedProfilesTest, AnUploadNeverTouchesTheFileOfAnotherProfile) {
  Publish("Report.tmp", "published");
  ProfileStruct report = Profile("Report");
  ASSERT_EQ(FStore->UploadProfile(report, "half of an upload", EUSFirstPart), "");
  EXPECT_EQ(FStore->DownloadProfile("Report.tmp", 1, 100), "published");
  ASSERT_EQ(FStore->UploadProfile(report, {}, EUSAbort), "");
  EXPECT_EQ(FStore->DownloadProfile("Report.tmp", 1, 100), "published");

  ASSERT_EQ(FStore->UploadProfile(report, "first-", EUSFirstPart), "");
  Publish("REPORT.TMP", "republished");  // the same profile as "Report.tmp"
  ASSERT_EQ(FStore->UploadProfile(report, "last", EUSLastPart), "");
  EXPECT_EQ(FStore->DownloadProfile("Report", 1, 100), "first-last");
  EXPECT_EQ(FStore->DownloadProfile("report.tmp", 1, 100), "republished");
  EXPECT_EQ(ProfileFiles(), (std::set<std::string>{"REPORT.TMP", "Report"}));
  EXPECT_EQ(UploadFiles(), std::set<std::string>{});
}

TEST_P(ManagedProfilesTest, UploadsThatNeverEndedAreRemovedAtStart) {
  if (OnPostgreSql()) GTEST_SKIP() << "other nodes may be receiving uploads: see StaleUploadsAreRemovedAtStart";
  ProfileStruct profile = Profile("Half");
  ASSERT_EQ(FStore->UploadProfile(profile, "begun", EUSFirstPart), "");
  EXPECT_EQ(UploadFiles(), std::set<std::string>{"half"});
  EXPECT_EQ(fs::status(FFolder / kUploadsFolderName).permissions() & fs::perms::all, fs::perms::owner_all);

  FStore.reset();
  std::string error;
  DBUsers::DBConnect(error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(UploadFiles(), std::set<std::string>{});
  EXPECT_EQ(DebugLogCount("Removed 1 temporary file(s) of uploads that did not end"), 1);
  EXPECT_EQ(TDBUsers2::UploadProfile(profile, "rest", EUSLastPart),
            "The profile (Half) cannot be uploaded because the upload was not started correctly");
  DBUsers::DBDisconnect();
}

// In the database an upload may be going on at another node: a start removes only the
// uploads whose last part came more than a day ago.
TEST_P(ManagedProfilesTest, StaleUploadsAreRemovedAtStart) {
  if (!OnPostgreSql())
    GTEST_SKIP() << "a start empties the folder of uploads: see UploadsThatNeverEndedAreRemovedAtStart";
  ProfileStruct stale = Profile("Stale");
  ProfileStruct young = Profile("Young");
  ASSERT_EQ(FStore->UploadProfile(stale, "begun long ago", EUSFirstPart), "");
  ASSERT_EQ(FStore->UploadProfile(young, "begun-", EUSFirstPart), "");
  FStore->Execute("UPDATE VLMProfileUploads SET Received = now() - interval '25 hours' WHERE Upload = 'stale'", {},
                  false);

  FStore.reset();
  std::string error;
  DBUsers::DBConnect(error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(UploadFiles(DBUsers::Instance().get()), std::set<std::string>{"young"});
  EXPECT_EQ(DebugLogCount("Removed 1 upload(s) whose last part came more than a day ago"), 1);
  EXPECT_EQ(TDBUsers2::UploadProfile(stale, "rest", EUSLastPart),
            "The profile (Stale) cannot be uploaded because the upload was not started correctly");
  EXPECT_EQ(TDBUsers2::UploadProfile(young, "rest", EUSLastPart), "");
  EXPECT_EQ(TDBUsers2::DownloadProfile("young", 1, 100), "begun-rest");
  DBUsers::DBDisconnect();
}

// Two stores on the same data (two nodes on one database, or two connections to one
// data folder) read and write the same files: the parts of one upload may reach
// either, and what one publishes, replaces or deletes the other sees at once.
TEST_P(ManagedProfilesTest, EveryStoreOnTheSameDataSeesTheSameBytes) {
  auto other = Open();
  std::string content;
  for (int i = 0; i < 70000; ++i) content += static_cast<char>((i * 7919) % 256);  // NULs and high bytes too
  const std::string parts[] = {content.substr(0, 30000), content.substr(30000, 30000), content.substr(60000)};
  ProfileStruct profile = Profile("Shared");
  ASSERT_EQ(FStore->UploadProfile(profile, parts[0], EUSFirstPart), "");
  ASSERT_EQ(other->UploadProfile(profile, parts[1], EUSPart), "");
  ASSERT_EQ(FStore->UploadProfile(profile, parts[2], EUSLastPart), "");
  EXPECT_EQ(other->GetProfileGUID("SHARED"), profile.Item.ProfileGUID);

  // A download in parts from the other store puts the content together again; the part
  // just after the end is empty.
  EXPECT_EQ(other->GetProfileSize("shared"), 70000);
  std::string downloaded;
  for (std::int64_t part = 1;; ++part) {
    const std::string bytes = other->DownloadProfile("shared", part, 14000);
    if (bytes.empty()) break;
    downloaded += bytes;
  }
  EXPECT_EQ(downloaded, content);
  EXPECT_EQ(DebugLogCount("Unable to open/read from profile file"), 0);

  // A replacement by the other store, under another spelling of the name.
  ProfileStruct again = Profile("SHARED");
  ASSERT_EQ(other->UploadProfile(again, "replaced", EUSFirstAndOnlyPart), "");
  EXPECT_EQ(FStore->DownloadProfile("Shared", 1, 100), "replaced");
  EXPECT_EQ(FStore->GetProfileSize("Shared"), 8);
  EXPECT_EQ(FStore->GetProfileGUID("Shared"), again.Item.ProfileGUID);
  EXPECT_EQ(ProfileFiles(), (std::set<std::string>{"SHARED"}));

  ASSERT_TRUE(FStore->DeleteProfile("shared"));
  EXPECT_EQ(other->DownloadProfile("Shared", 1, 100), "");
  EXPECT_EQ(other->GetProfileSize("Shared"), -1);
  EXPECT_EQ(other->GetManagedProfiles().Count(), 0);
  EXPECT_EQ(ProfileFiles(), std::set<std::string>{});
}

TEST_P(ManagedProfilesTest, ReuploadKeepsGroupsChangesGUIDAndClearsTheMark) {
  ASSERT_EQ(FStore->AddGroup(GroupStruct{{"G1", ""}}), "");
  ASSERT_EQ(FStore->AddGroup(GroupStruct{{"G2", ""}}), "");
  const std::string firstGUID = Publish("Daily", "version one");
  ASSERT_EQ(FStore->AddProfileToGroup("Daily", "G1"), "");
  ASSERT_EQ(FStore->AddProfileToGroup("daily", "g2"), "");
  ASSERT_EQ(FStore->MarkProfileForDeletion("DAILY", true), "");
  EXPECT_TRUE(Row("Daily")->DeleteProfile);
  EXPECT_EQ(FStore->GetProfileGUID("Daily"), firstGUID);  // a mark keeps the GUID

  // The re-upload spells the name in capitals: still the same profile, stored as typed;
  // the links keep their own spelling.
  const std::string secondGUID = Publish("DAILY", "version two");
  EXPECT_NE(secondGUID, firstGUID);
  ASSERT_EQ(FStore->GetManagedProfiles().Count(), 1);
  EXPECT_EQ(FStore->GetManagedProfiles()[0].ProfileName, "DAILY");
  EXPECT_FALSE(Row("DAILY")->DeleteProfile);
  EXPECT_EQ(Sorted(FStore->ProfilesGroups("daily")), (std::vector<std::string>{"G1", "g2"}));
  EXPECT_EQ(ProfileFiles(), (std::set<std::string>{"DAILY"}));
  EXPECT_EQ(FStore->DownloadProfile("daily", 1, 100), "version two");

  EXPECT_EQ(FStore->MarkProfileForDeletion("Ghost", true),
            "Profile cannot be updated because it does not exist: Ghost");
}

TEST_P(ManagedProfilesTest, DownloadInParts) {
  Publish("Ten", "0123456789");
  struct Case {
    std::int64_t part, size;
    std::string bytes;
  };
  const Case cases[] = {
      {1, 4, "0123"},
      {2, 4, "4567"},
      {3, 4, "89"},
      {4, 4, ""},
      {1, 10, "0123456789"},
      {2, 10, ""},
      {1, 1000, "0123456789"},
      {9, 4, ""},
      {0, 4, ""},
      {-1, 4, ""},
      {1, -4, ""},
      {1, 0, ""},
      {INT64_MAX, INT64_MAX, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.part) + " of " + std::to_string(c.size));
    EXPECT_EQ(FStore->DownloadProfile("ten", c.part, c.size), c.bytes);
  }
  // A part exactly at the end is the normal end of a download; beyond it is a failure.
  EXPECT_EQ(DebugLogCount("Unable to open/read from profile file"), 6);

  EXPECT_EQ(FStore->DownloadProfile("Missing", 1, 4), "");
  EXPECT_EQ(FStore->GetProfileSize("Missing"), -1);
  EXPECT_EQ(DebugLogCount("TDBUsers.GetProfileSize: Unable to open profile file ["), 1);
}

// The file of a download is kept open between its parts, and the texts made of its parts
// with it, but a part always comes from the file under the name now: one put in its
// place, one rewritten to another size, one removed, or one deleted and published anew.
// Each part is asked for twice, the second time from what was kept.
TEST_P(ManagedProfilesTest, DownloadPartsFollowTheFileThatIsThereNow) {
  if (OnPostgreSql()) GTEST_SKIP() << "the files are changed behind the store's back";
  const auto encoded = [](std::string_view aBytes) { return "<" + std::string(aBytes) + ">"; };
  const std::vector<std::pair<std::string, std::function<std::string(const char*, int, int)>>> readers = {
      {"bytes", [&](const char* aName, int aPart, int aSize) { return FStore->DownloadProfile(aName, aPart, aSize); }},
      {"texts",
       [&](const char* aName, int aPart, int aSize) {
         const std::string first = *FStore->DownloadProfileAs(aName, aPart, aSize, encoded);
         EXPECT_EQ(*FStore->DownloadProfileAs(aName, aPart, aSize, encoded), first);
         EXPECT_EQ(first.front(), '<');
         EXPECT_EQ(first.back(), '>');
         return first.substr(1, first.size() - 2);
       }},
  };
  for (const auto& [kind, download] : readers) {
    SCOPED_TRACE(kind);
    Publish("Doc", "0123456789");
    const fs::path file = ProfilesFolder() / "Doc";
    const auto replace = [&](const std::string& aContent) {
      std::ofstream(ProfilesFolder() / "next", std::ios::binary | std::ios::trunc) << aContent;
      fs::rename(ProfilesFolder() / "next", file);
    };
    EXPECT_EQ(download("Doc", 1, 4), "0123");
    EXPECT_EQ(download("Doc", 2, 4), "4567");
    replace("abcdefghij");  // another file, the same size
    EXPECT_EQ(download("Doc", 2, 4), "efgh");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "XYZ";  // the same file, rewritten
    EXPECT_EQ(download("Doc", 1, 4), "XYZ");
    EXPECT_EQ(download("doc", 1, 4), "XYZ") << "another spelling of the name";
    fs::remove(file);
    EXPECT_EQ(download("Doc", 1, 4), "");
    Publish("Doc", "again");
    EXPECT_EQ(download("Doc", 1, 4), "agai");
    Publish("Doc", "other");  // published anew through the store
    EXPECT_EQ(download("Doc", 1, 4), "othe");
    ASSERT_TRUE(FStore->DeleteProfile("Doc"));
    EXPECT_EQ(download("Doc", 1, 4), "");
  }
}

// The listing kept for GetManagedProfiles is the rows as they are after every kind of
// write to them, one that failed or was rolled back included.
// On PostgreSQL another node's writes are seen at once too.
TEST_P(ManagedProfilesTest, TheKeptListingFollowsEveryWriteOfTheRows) {
  const auto listed = [&] { return *FStore->ManagedProfilesJSON(); };
  const auto read = [&] { return ToJSON(FStore->GetManagedProfiles()); };
  EXPECT_EQ(listed(), read());
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"publish", [&] { Publish("Weekly", "w"); }},
      {"insert",
       [&] {
         ProfileStruct p = Profile("Daily", 3, "d");
         ASSERT_EQ(FStore->InsertProfile(p), "");
       }},
      {"mark", [&] { ASSERT_EQ(FStore->MarkProfileForDeletion("daily", true), ""); }},
      {"publish anew", [&] { Publish("weekly", "w2"); }},
      {"duplicate insert",
       [&] {
         ProfileStruct p = Profile("DAILY");
         ASSERT_NE(FStore->InsertProfile(p), "");
       }},
      {"rolled back",
       [&] {
         EXPECT_THROW(FStore->Transaction([&] {
           ProfileStruct p = Profile("Gone");
           ASSERT_EQ(FStore->InsertProfile(p), "");
           EXPECT_NE(listed().find("Gone"), std::string::npos);
           throw std::runtime_error("undone");
         }),
                      std::runtime_error);
       }},
      {"delete", [&] { ASSERT_TRUE(FStore->DeleteProfile("Weekly")); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    write();
    EXPECT_EQ(listed(), read());
  }
  EXPECT_EQ(FStore->GetManagedProfiles().Count(), 1);
  if (OnPostgreSql()) {
    auto other = Open();
    ProfileStruct p = Profile("FromAnotherNode", 2, "n");
    ASSERT_EQ(other->InsertProfile(p), "");
    EXPECT_NE(listed().find("FromAnotherNode"), std::string::npos);
    EXPECT_EQ(listed(), read());
  }
}

TEST_P(ManagedProfilesTest, UsersProfilesFollowTheUsersGroups) {
  for (const char* group : {"A", "B", "C"}) ASSERT_EQ(FStore->AddGroup(GroupStruct{{group, ""}}), "");
  UserStruct bob;
  bob.Item.Username = "bob";
  bob.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(FStore->AddUser(bob), "");
  ASSERT_EQ(FStore->AddUserToGroup("bob", "A"), "");
  ASSERT_EQ(FStore->AddUserToGroup("bob", "B"), "");
  for (const char* name : {"P", "Q", "R"}) Publish(name, name);
  ASSERT_EQ(FStore->AddProfileToGroup("P", "A"), "");
  ASSERT_EQ(FStore->AddProfileToGroup("P", "B"), "");
  ASSERT_EQ(FStore->AddProfileToGroup("Q", "B"), "");
  ASSERT_EQ(FStore->AddProfileToGroup("R", "C"), "");

  EXPECT_EQ(Sorted(FStore->UsersProfiles("BOB")), (std::vector<std::string>{"P", "Q"}));
  EXPECT_EQ(FStore->UsersProfiles("admin").Count(), 0);
  EXPECT_EQ(Sorted(FStore->GroupsProfiles("b")), (std::vector<std::string>{"P", "Q"}));

  const std::string linkFailure = "Cannot create profile group relationship: ";
  EXPECT_EQ(FStore->AddProfileToGroup("P", "a").rfind(linkFailure, 0), 0u);
  EXPECT_EQ(FStore->AddProfileToGroup("Ghost", "A").rfind(linkFailure, 0), 0u);
  EXPECT_EQ(FStore->AddProfileToGroup("P", "Ghosts").rfind(linkFailure, 0), 0u);
  EXPECT_TRUE(FStore->DeleteProfileFromGroup("p", "a"));
  EXPECT_TRUE(FStore->DeleteProfileFromGroup("p", "a"));
  EXPECT_EQ(FStore->ProfilesGroups("P").Items(), (std::vector<std::string>{"B"}));
}

TEST_P(ManagedProfilesTest, DeleteRemovesRowLinksAndFile) {
  ASSERT_EQ(FStore->AddGroup(GroupStruct{{"G", ""}}), "");
  Publish("Gone", "content");
  ASSERT_EQ(FStore->AddProfileToGroup("Gone", "G"), "");

  EXPECT_TRUE(FStore->DeleteProfile("GONE"));
  EXPECT_FALSE(Row("Gone").has_value());
  EXPECT_EQ(FStore->GroupsProfiles("G").Count(), 0);
  EXPECT_EQ(ProfileFiles(), std::set<std::string>{});
  EXPECT_EQ(FStore->GetGroups().Count(), 1);

  // Also true when the file was gone already, or when there was no such profile.
  Publish("Fileless", "x");
  if (OnPostgreSql())
    FStore->Execute("DELETE FROM VLMProfileFiles WHERE Profilename = 'Fileless'", {}, false);
  else
    fs::remove(ProfilesFolder() / "Fileless");
  EXPECT_TRUE(FStore->DeleteProfile("Fileless"));
  EXPECT_TRUE(FStore->DeleteProfile("Never"));
  EXPECT_EQ(DebugLogCount("Unable to delete file"), 0);
}

// A profile name is a file name inside "Profiles"; anything else never reaches the
// file system.
TEST_P(ManagedProfilesTest, NamesThatAreNotPlainFileNamesAreRefused) {
  fs::create_directories(FFolder / "Users Backup");
  std::ofstream(FFolder / "victim") << "keep";
  std::ofstream(FFolder / "victim.TMP") << "keep";
  const std::set<std::string> before = OtherFiles();

  const std::string names[] = {
      "", "  ", "../victim", "..", ".", "/tmp/victim", "a/b", "..\\victim", "sub\\file", std::string("vic\0tim", 7)};
  for (const auto& name : names) {
    SCOPED_TRACE("[" + name + "]");
    for (EUploadStatus status : {EUSFirstPart, EUSFirstAndOnlyPart, EUSPart, EUSLastPart, EUSAbort}) {
      ProfileStruct profile = Profile(name);
      const std::string result = FStore->UploadProfile(profile, "evil", status);
      if (Trim(name).empty())
        EXPECT_EQ(result, "Profile name cannot be blank.");
      else
        EXPECT_EQ(result.rfind("Invalid profile name [", 0), 0u) << result;
    }
    EXPECT_EQ(FStore->DownloadProfile(name, 1, 100), "");
    EXPECT_EQ(FStore->GetProfileSize(name), -1);
    EXPECT_FALSE(FStore->DeleteProfile(name));
    EXPECT_THROW(TDBUsers::ProfileFileName(name, false), std::invalid_argument);
  }
  EXPECT_EQ(OtherFiles(), before);
  EXPECT_EQ(FStore->GetManagedProfiles().Count(), 0);
  EXPECT_EQ(DebugLogCount("TDBUsers.DeleteProfile: Invalid profile name [../victim]"), 1);

  // Names that merely look odd are plain file names.
  for (const char* name : {"..hidden", "a..b", "name with spaces", "C:drive"}) {
    SCOPED_TRACE(name);
    Publish(name, "ok");
    EXPECT_EQ(FStore->DownloadProfile(name, 1, 10), "ok");
  }
}

// A download while uploads publish reads the old or the new content, never nothing;
// uploads of one name from two threads never mix their content.
TEST_P(ManagedProfilesTest, PublishNeverLeavesTheFileMissing) {
  const std::string contentA(3000, 'A');
  const std::string contentB(5000, 'B');
  Publish("Atomic", contentA);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      const std::string got = FStore->DownloadProfile("atomic", 1, 1 << 20);
      const std::int64_t size = FStore->GetProfileSize("ATOMIC");
      if ((got != contentA && got != contentB) || (size != 3000 && size != 5000)) ++bad;
      ++reads;
    }
  });
  // A second uploader of the same name, switching the name's spelling.
  std::thread other([&] {
    for (int i = 0; i < 40; ++i) {
      ProfileStruct profile = Profile(i % 2 ? "ATOMIC" : "Atomic");
      if (FStore->UploadProfile(profile, contentB, EUSFirstAndOnlyPart) != "") ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) Publish("Atomic", contentA);
  other.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(FStore->GetManagedProfiles().Count(), 1);
  EXPECT_EQ(ProfileFiles().size(), 1u);
  const std::string last = FStore->DownloadProfile("atomic", 1, 1 << 20);
  EXPECT_TRUE(last == contentA || last == contentB);
}

}  // namespace
}  // namespace vlm
