// The users store on each back end: built-in records, users, groups, links, security
// profiles, passwords; on SQLite files also the clear-text password upgrade and a full
// disk.
#include "service/stores/users_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "model/errors.h"
#include "model/fields.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Each test runs once per back end, with GetParam() telling which. The base SetUp has already
// prepared an empty folder or schema, so a test begins with nothing stored until it calls Open().
// The static helpers build records with just the fields a test needs and leave the rest at their
// defaults.
class UsersStoreTest : public test::TBackendStoreTest {
 protected:
  // Connects a new store object to the test's one storage, so a second call after the first store
  // is gone acts as a restart of the service. Connect answers with an error text, empty on
  // success. EXPECT is used because ASSERT cannot return from a function that has a result; after
  // a failed connect the test goes on with the store as it is.
  std::unique_ptr<TDBUsers> Open() {
    auto store = std::make_unique<TDBUsers>();
    EXPECT_EQ(store->Connect(true), "");
    return store;
  }

  // A user's security profile is a foreign key, so it has to name an existing row. The default is
  // the built-in profile, which Connect creates, and so a name alone makes a user that can be
  // added.
  static UserStruct User(std::string aName, std::string aProfile = kAllAccessProfileName) {
    UserStruct user;
    user.Item.Username = std::move(aName);
    user.Item.SecurityProfile = std::move(aProfile);
    return user;
  }
  static GroupStruct Group(std::string aName, std::string aDescription = {}) {
    GroupStruct group;
    group.Item = {std::move(aName), std::move(aDescription)};
    return group;
  }
  static SecurityStruct Security(std::string aName) {
    SecurityStruct security;
    security.Item.ProfileName = std::move(aName);
    return security;
  }

  // The text of one column of the first row of a query through the store's connection;
  // "NULL" for NULL.
  static std::string Cell(TDBBase& aStore, const std::string& aSQL) {
    // Three outcomes stay apart: "<no row>" when the query finds nothing, "NULL" for a NULL
    // column, and "" for an empty text. The callback may run for further rows, but the flag keeps
    // the value of the first.
    std::string value = "<no row>";
    bool first = true;
    aStore.Query(
        aSQL, {},
        [&](const TStatement& aRow) {
          if (first) value = aRow.IsNull(0) ? "NULL" : aRow.ColumnText(0);
          first = false;
        },
        false);
    return value;
  }

  // The names of a listing in sorted order (the store lists in the database's order).
  static std::vector<std::string> Names(const StringsArray& aList) {
    // The sort compares bytes, so upper-case letters come before lower-case ones: "Sales" stands
    // before "ops". Expected lists have to be written in that order.
    std::vector<std::string> names = aList.Items();
    std::sort(names.begin(), names.end());
    return names;
  }
  // Compares names exactly, unlike the store, which ignores case. A caller has to pass the
  // spelling the row was created with, and a hit therefore also shows that this spelling was kept.
  // A missing user is recorded as a failure and an empty record returned, so the test runs on.
  static UserStructRecord FindUser(TDBUsers& aStore, const std::string& aName) {
    const UserArray users = aStore.GetUsers();
    for (const auto& user : users)
      if (user.Username == aName) return user;
    ADD_FAILURE() << "no user " << aName;
    return {};
  }
};

// GoogleTest combines suites and parameters when it starts up, so the tests defined further down
// are included as well.
VLM_ON_BOTH_BACKENDS(UsersStoreTest);

TEST_P(UsersStoreTest, FreshFileHoldsTablesAllAccessAndPasswordlessAdmin) {
  {
    // The inner block ends this store before the second start below opens the same storage.
    auto store = Open();
    // PostgreSQL folds unquoted names to lower case, hence the lower-case table names here. The
    // condition on current_schema() keeps tables in other schemas of the same database out of the
    // count.
    if (OnPostgreSql()) {
      // The profiles' files are tables too; the schema is at its first version.
      EXPECT_EQ(store->QueryInt64("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename IN "
                                  "('vlmsecurityprofiles', 'vlmgroups', 'vlmusers', 'vlmusersgroups', 'vlmprofiles', "
                                  "'vlmprofilesgroups', 'vlmprofilefiles', 'vlmprofileuploads')"),
                8);
      EXPECT_EQ(store->PostgreSqlSchemaVersion(), 1);
    } else {
      test::TOtherConnection db(File(kUsersDBFileName));
      EXPECT_EQ(db.Scalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('VLMSecurityProfiles',"
                          "'VLMGroups','VLMUsers','VLMUsersGroups','VLMProfiles','VLMProfilesGroups')"),
                6);
      // SQLite keeps the table definition as it was written, so this compares the statement to the
      // character, CR LF line ends included. NOCASE on both columns is what makes "BOB" and "bob"
      // the same link in the primary key.
      EXPECT_EQ(Cell(*store, "SELECT sql FROM sqlite_master WHERE name='VLMUsersGroups'"),
                "CREATE TABLE VLMUsersGroups (\r\n"
                "\"Username\" TEXT COLLATE NOCASE NOT NULL,\r\n"
                "\"Groupname\" TEXT COLLATE NOCASE NOT NULL,\r\n"
                "PRIMARY KEY(Username, Groupname),\r\n"
                "FOREIGN KEY(Username) REFERENCES VLMUsers(Username),\r\n"
                "FOREIGN KEY(Groupname) REFERENCES VLMGroups(Groupname)\r\n"
                ")");
    }

    const SecurityArray profiles = store->GetSecurityProfiles();
    ASSERT_EQ(profiles.Count(), 1);
    SecurityStructRecord allAccess;
    allAccess.ProfileName = "AllAccess";
    allAccess.Description = "Built-in all access security profile";
    allAccess.AllAccess = true;
    EXPECT_EQ(profiles[0], allAccess);
    EXPECT_EQ(Cell(*store, "SELECT Security FROM VLMSecurityProfiles"), "*");

    const UserArray users = store->GetUsers();
    ASSERT_EQ(users.Count(), 1);
    EXPECT_EQ(users[0].Username, "admin");
    EXPECT_EQ(users[0].Roles, "admin");
    EXPECT_EQ(users[0].SecurityProfile, "AllAccess");
    // Nobody has logged in yet, and such a user reads as day 1.0, not as 0.
    EXPECT_EQ(users[0].LastLogin, 1.0);
    EXPECT_EQ(Cell(*store, "SELECT PasswordMD5 FROM VLMUsers WHERE Username='admin'"), "NULL");

    // The login compares hashes: the empty password's hash is empty, any other is not.
    std::string hash, roles;
    std::optional<SecurityStruct> security;
    // The name is found whatever its case. VerifyUser itself compares no password: it hands out
    // the stored hash, the roles and the rights, and the caller compares the hash.
    ASSERT_TRUE(store->VerifyUser("ADMIN", hash, roles, security));
    EXPECT_EQ(hash, TDBUsers2::PasswordMD5(""));
    EXPECT_NE(hash, TDBUsers2::PasswordMD5("x"));
    EXPECT_EQ(roles, "admin");
    ASSERT_TRUE(security.has_value());
    EXPECT_TRUE(security->Item.AllAccess);
  }
  EXPECT_EQ(DebugLogCount("Default all access security profile created"), 1);
  EXPECT_EQ(DebugLogCount("Default admin user created with no login password."), 1);

  // A second start on the same file creates nothing.
  {
    auto again = Open();
    EXPECT_EQ(again->GetUsers().Count(), 1);
    if (OnPostgreSql()) {
      EXPECT_EQ(again->PostgreSqlSchemaVersion(), 1);
    }
  }
  // The debug log runs on over both starts, so a count that is still 1 means the second start
  // logged no creation.
  EXPECT_EQ(DebugLogCount("Default all access security profile created"), 1);
  EXPECT_EQ(DebugLogCount("Default admin user created with no login password."), 1);
}

TEST_P(UsersStoreTest, ConnectRecreatesDeletedBuiltInRecords) {
  {
    auto store = Open();
    ASSERT_EQ(store->AddSecurityProfile(Security("Other")), "");
    // The order matters: admin's row refers to AllAccess, and a profile that a user names cannot
    // be deleted. Moving admin to "Other" first frees it.
    ASSERT_EQ(store->ModifyUser(User("admin", "Other")), "");
    ASSERT_TRUE(store->DeleteSecurityProfile("AllAccess"));
    ASSERT_TRUE(store->DeleteUser("admin"));
    EXPECT_EQ(store->GetUsers().Count(), 0);
  }
  auto store = Open();
  // "Other" was kept and AllAccess created again. The new admin gets AllAccess, not the profile
  // the deleted one had last.
  EXPECT_EQ(store->GetSecurityProfiles().Count(), 2);
  ASSERT_EQ(store->GetUsers().Count(), 1);
  EXPECT_EQ(store->GetUsers()[0].SecurityProfile, "AllAccess");
}

TEST_P(UsersStoreTest, PasswordHashIsUpperHexMD5OfOneBytePerUnit) {
  EXPECT_EQ(TDBUsers2::PasswordMD5(""), "");
  EXPECT_EQ(TDBUsers2::PasswordMD5("password"), "5F9706BFAF87B74CDA08AE7B830DC6D0");
  // The letter is two bytes in UTF-8 but one UTF-16 unit, so it is hashed as one "?" and not as
  // two.
  EXPECT_EQ(TDBUsers2::PasswordMD5("p\xC3\xA4ss"), TDBUsers2::PasswordMD5("p?ss"));
  // A character outside the basic plane is two UTF-16 units, so two "?".
  EXPECT_EQ(TDBUsers2::PasswordMD5("a\xF0\x9F\x98\x80"), TDBUsers2::PasswordMD5("a??"));
}

TEST_P(UsersStoreTest, StoredHashFollowsClearThenMD5ThenNothing) {
  auto store = Open();
  const std::string secretHash = TDBUsers2::PasswordMD5("secret");
  struct Case {
    const char* clear;
    const char* md5;
    std::string stored;
  };
  // A clear password wins over a hash sent with it, a hash alone is stored unchanged, and with
  // neither the column becomes NULL. The hash in the first row differs from secretHash, so the
  // stored value shows which of the two was taken.
  const Case cases[] = {
      {"secret", "0123456789ABCDEF0123456789ABCDEF", secretHash},
      {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
      {"", "", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clear) + "/" + c.md5);
    UserStruct user = User("bob");
    user.Item.ClearPassword = c.clear;
    user.Item.MD5Password = c.md5;
    ASSERT_EQ(store->AddUser(user), "");
    EXPECT_EQ(Cell(*store, "SELECT PasswordMD5 FROM VLMUsers WHERE Username='bob'"), c.stored);
    ASSERT_TRUE(store->DeleteUser("bob"));

    // ModifyUser chooses the same way, so a record sent back without either clears it.
    UserStruct start = User("carol");
    // Carol starts with a password so that the third case proves something: NULL afterwards means
    // ModifyUser cleared the column, not that it was empty before.
    start.Item.ClearPassword = "old";
    ASSERT_EQ(store->AddUser(start), "");
    user.Item.Username = "carol";
    ASSERT_EQ(store->ModifyUser(user), "");
    EXPECT_EQ(Cell(*store, "SELECT PasswordMD5 FROM VLMUsers WHERE Username='carol'"), c.stored);
    ASSERT_TRUE(store->DeleteUser("carol"));
  }
  // What the store hands out never carries a clear password.
  UserStruct user = User("dave");
  user.Item.ClearPassword = "secret";
  ASSERT_EQ(store->AddUser(user), "");
  const UserArray users = store->GetUsers();
  for (const auto& u : users) {
    EXPECT_EQ(u.ClearPassword, "");
    if (u.Username == "dave") {
      EXPECT_EQ(u.MD5Password, secretHash);
    }
  }
}

TEST_P(UsersStoreTest, UserMessages) {
  auto store = Open();
  UserStruct bob = User("Bob");
  bob.Item.Description = "first";
  ASSERT_EQ(store->AddUser(bob), "");

  // A name made of spaces counts as blank, not just an empty one.
  EXPECT_EQ(store->AddUser(User("  ")), "User name cannot be blank.");
  // The end of the message is SQLite's wording, yet it is expected on both back ends, so the store
  // has to answer with the same text on PostgreSQL.
  EXPECT_EQ(store->AddUser(User("BOB")),
            "Duplicate username (BOB) or invalid security profile (AllAccess): UNIQUE constraint failed: "
            "VLMUsers.Username");
  EXPECT_EQ(store->AddUser(User("eve", "Nowhere")),
            "Duplicate username (eve) or invalid security profile (Nowhere): FOREIGN KEY constraint failed");
  // rfind(text, 0) looks at position 0 only, so a result of 0 means "starts with". The rest of the
  // message is left open here.
  EXPECT_EQ(store->AddUser(User("eve", "")).rfind("Duplicate username (eve) or invalid security profile ():", 0), 0u);
  EXPECT_EQ(store->ModifyUser(User("nobody")), "User cannot be updated because it does not exist: nobody");
  EXPECT_EQ(store->ModifyUser(User("bob", "Nowhere")).rfind("Error: ", 0), 0u);
  EXPECT_EQ(DebugLogCount("TDBUsers.AddUser: User name cannot be blank."), 1);
  EXPECT_EQ(DebugLogCount("TDBUsers.ModifyUser: User cannot be updated because it does not exist: nobody"), 1);

  // Nothing of the refused changes reached the file; the name keeps its first spelling.
  ASSERT_EQ(store->GetUsers().Count(), 2);
  const UserStructRecord stored = FindUser(*store, "Bob");
  EXPECT_EQ(stored.Description, "first");
  EXPECT_EQ(stored.SecurityProfile, "AllAccess");

  // ModifyUser replaces the whole record. The description "first" is not repeated in this one and
  // is therefore empty afterwards; a caller who wants to keep a field has to send it again.
  UserStruct changed = User("bob");
  changed.Item.Roles = "admin";
  ASSERT_EQ(store->ModifyUser(changed), "");
  EXPECT_EQ(FindUser(*store, "Bob").Roles, "admin");
  EXPECT_EQ(FindUser(*store, "Bob").Description, "");
}

TEST_P(UsersStoreTest, GroupsAndLinks) {
  auto store = Open();
  ASSERT_EQ(store->AddUser(User("bob")), "");
  ASSERT_EQ(store->AddGroup(Group("Sales", "the sales team")), "");
  ASSERT_EQ(store->AddGroup(Group("Ops")), "");

  EXPECT_EQ(store->AddGroup(Group("")), "Group name cannot be blank.");
  EXPECT_EQ(store->AddGroup(Group("SALES")), "Duplicate groupname: SALES");
  EXPECT_EQ(store->ModifyGroup(Group("Nope", "x")), "Group cannot be updated because it does not exist: Nope");
  ASSERT_EQ(store->ModifyGroup(Group("sales", "renamed team")), "");
  ASSERT_EQ(store->GetGroups().Count(), 2);
  EXPECT_EQ(store->GetGroups()[0], (GroupStructRecord{"Sales", "renamed team"}));

  ASSERT_EQ(store->AddUserToGroup("bob", "Sales"), "");
  ASSERT_EQ(store->AddUserToGroup("admin", "Sales"), "");
  ASSERT_EQ(store->AddUserToGroup("BOB", "ops"), "");
  // The first link exists already apart from its case and breaks the primary key; the other two
  // name a user or a group that does not exist and break a foreign key. All three give the same
  // opening text.
  const std::string linkFailure = "Cannot create user group relationship: ";
  EXPECT_EQ(store->AddUserToGroup("Bob", "SALES").rfind(linkFailure, 0), 0u);
  EXPECT_EQ(store->AddUserToGroup("ghost", "Sales").rfind(linkFailure, 0), 0u);
  EXPECT_EQ(store->AddUserToGroup("bob", "ghosts").rfind(linkFailure, 0), 0u);

  // A link keeps the spelling it was made with: the group was created as "Ops", but the link to it
  // was added as "ops", and that is what the listing returns.
  EXPECT_EQ(Names(store->UsersGroups("BOB")), (std::vector<std::string>{"Sales", "ops"}));
  EXPECT_EQ(Names(store->GroupsUsers("sales")), (std::vector<std::string>{"admin", "bob"}));
  // True means that the delete ran without an error, not that a row was removed: there is no link
  // for "nobody".
  EXPECT_TRUE(store->DeleteUserFromGroup("nobody", "Sales"));
  EXPECT_TRUE(store->DeleteUserFromGroup("ADMIN", "sales"));
  EXPECT_EQ(Names(store->GroupsUsers("Sales")), (std::vector<std::string>{"bob"}));

  // Deleting a group removes its user and profile links, never the users or profiles.
  ProfileStruct profile;
  profile.Item.ProfileName = "Nightly";
  ASSERT_EQ(store->UploadProfile(profile, "data", EUSFirstAndOnlyPart), "");
  ASSERT_EQ(store->AddProfileToGroup("Nightly", "Sales"), "");
  ASSERT_TRUE(store->DeleteGroup("SALES"));
  EXPECT_EQ(store->GetGroups().Count(), 1);
  EXPECT_EQ(Names(store->UsersGroups("bob")), (std::vector<std::string>{"ops"}));
  EXPECT_EQ(store->ProfilesGroups("Nightly").Count(), 0);
  EXPECT_EQ(store->GetUsers().Count(), 2);
  EXPECT_EQ(store->GetManagedProfiles().Count(), 1);

  // Deleting a user removes his links first.
  ASSERT_TRUE(store->DeleteUser("bob"));
  EXPECT_EQ(store->GroupsUsers("Ops").Count(), 0);
  // Bob is already gone. Deleting a missing user succeeds too, so the result cannot be used to
  // learn whether the user existed.
  EXPECT_TRUE(store->DeleteUser("bob"));
}

TEST_P(UsersStoreTest, SecurityTextLetters) {
  struct Case {
    const char* name;
    SecurityStructRecord flags;
    const char* text;
  };
  SecurityStructRecord cdp;
  cdp.CanCreateProfiles = cdp.CanDeleteProfiles = cdp.CanRunProfilesManually = true;
  SecurityStructRecord all;
  // Sets each bool field of the record and leaves the text fields alone. A right added to the
  // record later is set here without a change to this code, so once it is given a letter the
  // expected text below has to grow with it.
  ForEachField(all, [](const char*, auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) field = true;
  });
  SecurityStructRecord everyRight = all;
  everyRight.AllAccess = false;
  // The letters come in a fixed order, whatever order the flags were set in. With AllAccess set
  // the text is "*" alone, even though the other flags are set too.
  const Case cases[] = {
      {"none", {}, ""},
      {"C, D and P", cdp, "CDP"},
      {"every right", everyRight, "CDMEIRGLPS"},
      {"all access", all, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TDBUsers::CreateSecurityProfileString(c.flags), c.text);
  }

  SecurityStructRecord decoded;
  // Decoding does not restore what was encoded here: the record with all flags set is written as
  // "*", and "*" reads back as AllAccess with the single rights false.
  TDBUsers::DecodeSecurityProfileString("*", decoded);
  SecurityStructRecord allAccessOnly;
  allAccessOnly.AllAccess = true;
  EXPECT_EQ(decoded, allAccessOnly);
  // The record still has AllAccess set from the call before, so this also shows that decoding
  // clears old flags first. Of "xPcDC", "x" and the lower-case "c" are ignored, while P, D and C
  // each set a right.
  TDBUsers::DecodeSecurityProfileString("xPcDC", decoded);  // upper-case letters only, anywhere
  SecurityStructRecord expected;
  expected.CanCreateProfiles = expected.CanDeleteProfiles = expected.CanRunProfilesManually = true;
  EXPECT_EQ(decoded, expected);
  TDBUsers::DecodeSecurityProfileString("", decoded);
  EXPECT_EQ(decoded, SecurityStructRecord{});
}

TEST_P(UsersStoreTest, SecurityProfileMessagesAndRoundTrip) {
  auto store = Open();
  SecurityStruct restore = Security("Restore");
  restore.Item.Description = "restores only";
  restore.Item.CanRunProfilesToRestore = true;
  restore.Item.CanExportProfiles = true;
  ASSERT_EQ(store->AddSecurityProfile(restore), "");
  // E stands for the export right and S for the restore right. The restore flag was set first
  // above, but the stored order stays the same.
  EXPECT_EQ(Cell(*store, "SELECT Security FROM VLMSecurityProfiles WHERE ProfileName='Restore'"), "ES");

  EXPECT_EQ(store->AddSecurityProfile(Security("")), "Profile name cannot be blank.");
  EXPECT_EQ(store->AddSecurityProfile(Security("RESTORE")), "Duplicate security profile: RESTORE");
  EXPECT_EQ(store->ModifySecurityProfile(Security("Nope")),
            "Security profile cannot be updated because it does not exist: Nope");

  const SecurityArray all = store->GetSecurityProfiles();
  ASSERT_EQ(all.Count(), 2);
  EXPECT_TRUE(std::find(all.begin(), all.end(), restore.Item) != all.end());

  // A profile named by a user cannot go; once the user moved, it can.
  ASSERT_EQ(store->AddUser(User("bob", "restore")), "");
  // The user's row says "restore" and the profile is "Restore"; the reference holds regardless of
  // case. The refused delete answers false and does not throw.
  EXPECT_FALSE(store->DeleteSecurityProfile("Restore"));
  EXPECT_EQ(store->GetSecurityProfiles().Count(), 2);
  ASSERT_EQ(store->ModifyUser(User("bob", "AllAccess")), "");
  EXPECT_TRUE(store->DeleteSecurityProfile("RESTORE"));
  EXPECT_EQ(store->GetSecurityProfiles().Count(), 1);

  // VerifyUser names the profile as the user's row spells it and reads its rights.
  ASSERT_EQ(store->AddSecurityProfile(restore), "");
  ASSERT_EQ(store->ModifyUser(User("bob", "RESTORE")), "");
  std::string hash, roles;
  std::optional<SecurityStruct> security;
  ASSERT_TRUE(store->VerifyUser("bob", hash, roles, security));
  ASSERT_TRUE(security.has_value());
  EXPECT_EQ(security->Item.ProfileName, "RESTORE");
  EXPECT_TRUE(security->Item.CanRunProfilesToRestore);
  EXPECT_FALSE(security->Item.AllAccess);
  // security still holds bob's profile from the call before, so the next check shows that an
  // unknown user empties it. A caller who reuses the variable does not see the rights of the
  // previous user.
  EXPECT_FALSE(store->VerifyUser("ghost", hash, roles, security));
  EXPECT_FALSE(security.has_value());
  EXPECT_EQ(roles, "");
}

// What a login checks (VerifyUser) is read where the last commit is: on SQLite beside a
// commit in progress (which holds the store's lock through its sync) instead of after it,
// and every change answered before the check is seen, whether it touched the user or the
// security profile.
TEST_P(UsersStoreTest, LoginChecksSeeAnsweredChangesWithoutWaitingForCommits) {
  auto store = Open();
  UserStruct bob = User("bob");
  bob.Item.ClearPassword = "first";
  bob.Item.Roles = "admin";
  ASSERT_EQ(store->AddUser(bob), "");
  std::string hash, roles;
  std::optional<SecurityStruct> security;

  if (!OnPostgreSql()) {
    // A group commit in progress: its transaction is open on the store's connection (the
    // store's lock held) with a write not yet committed. The check reads the last commit
    // beside it. (On PostgreSQL the checks read through the store's own connection.)
    auto lock = store->Lock();
    // IMMEDIATE takes the file's write lock at once. The update then changes both the hash and the
    // roles, so either value would show if the check had read the uncommitted row.
    store->Execute("BEGIN IMMEDIATE;");
    store->Execute("UPDATE VLMUsers SET PasswordMD5 = 'UNCOMMITTED', Roles = NULL WHERE Username = 'bob'");
    const bool known = store->VerifyUser("bob", hash, roles, security);
    // The rollback comes before the first ASSERT, because a failed ASSERT leaves the test at once
    // and the transaction would stay open. The result waits in a variable until then.
    store->Execute("ROLLBACK;");
    ASSERT_TRUE(known);
    EXPECT_EQ(hash, TDBUsers2::PasswordMD5("first"));
    EXPECT_EQ(roles, "admin");
    ASSERT_TRUE(security.has_value());
    EXPECT_TRUE(security->Item.AllAccess);
  }

  // A new password, a new profile, the profile's new rights, the user gone: each one the
  // next check sees.
  bob.Item.ClearPassword = "second";
  bob.Item.Roles = "";
  bob.Item.SecurityProfile = "Ops";
  SecurityStruct ops = Security("Ops");
  ops.Item.CanExportProfiles = true;
  // The profile has to be added before bob is moved to it, or the foreign key refuses the change.
  ASSERT_EQ(store->AddSecurityProfile(ops), "");
  ASSERT_EQ(store->ModifyUser(bob), "");
  ASSERT_TRUE(store->VerifyUser("bob", hash, roles, security));
  EXPECT_EQ(hash, TDBUsers2::PasswordMD5("second"));
  EXPECT_EQ(roles, "");
  ASSERT_TRUE(security.has_value());
  EXPECT_EQ(security->Item.ProfileName, "Ops");
  EXPECT_TRUE(security->Item.CanExportProfiles);

  // Only the profile's row changes here and bob's row stays as it was, so the check has to read
  // the rights anew and not keep those of bob's last check.
  ops.Item.CanExportProfiles = false;
  ops.Item.CanImportProfiles = true;
  ASSERT_EQ(store->ModifySecurityProfile(ops), "");
  ASSERT_TRUE(store->VerifyUser("bob", hash, roles, security));
  ASSERT_TRUE(security.has_value());
  EXPECT_FALSE(security->Item.CanExportProfiles);
  EXPECT_TRUE(security->Item.CanImportProfiles);

  ASSERT_TRUE(store->DeleteUser("bob"));
  EXPECT_FALSE(store->VerifyUser("bob", hash, roles, security));
}

TEST_P(UsersStoreTest, LoginRecordsUtcJulianTimeAndAddress) {
  auto store = Open();
  // The time of the login is not known exactly, so it is enclosed between two readings of the
  // clock. The 1e-6 day allowed below is about 0.09 seconds and absorbs rounding.
  const TDateTime before = NowUTC();
  ASSERT_TRUE(store->UserLogin("Admin", "10.0.0.7"));
  const TDateTime after = NowUTC();

  // No WHERE is needed, as admin is the only user. If the login had stored nothing, the cell would
  // read "NULL" and stod would throw, which fails the test.
  const double julian = std::stod(Cell(*store, "SELECT LastLogin FROM VLMUsers"));
  EXPECT_GE(julian, DateTimeToJulian(before) - 1e-6);
  EXPECT_LE(julian, DateTimeToJulian(after) + 1e-6);
  const UserStructRecord admin = store->GetUsers()[0];
  // The column holds a Julian day and the record a TDateTime, which differ by a fixed offset:
  // 2451544.5 in the file becomes 36526.0 in the record.
  EXPECT_NEAR(admin.LastLogin, julian - 2415018.5, 1e-7);
  EXPECT_EQ(admin.LastAddress, "10.0.0.7");

  EXPECT_FALSE(store->UserLogin("ghost", "10.0.0.8"));
  EXPECT_EQ(DebugLogCount("TDBUsers.UserLogin: User login details cannot be updated because it does not exist: ghost"),
            1);
}

// A file written before passwords were hashed: VLMUsers keeps them in the clear.
TEST_P(UsersStoreTest, ClearTextPasswordsAreHashedAfterABackupCopy) {
  if (OnPostgreSql()) GTEST_SKIP() << "only files of old versions keep clear passwords";
  {
    // The old file has to exist before Open(), so that Connect finds it and upgrades it. Its
    // VLMUsers has a Password column and no PasswordMD5, and the tables for groups, profiles and
    // links are missing.
    test::TOtherConnection old(File(kUsersDBFileName));
    old.Exec(
        "CREATE TABLE VLMSecurityProfiles (ProfileName TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, Description TEXT, "
        "Security TEXT NOT NULL);"
        "INSERT INTO VLMSecurityProfiles VALUES ('AllAccess', NULL, '*');"
        "CREATE TABLE VLMUsers (Username TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, Description TEXT, Password TEXT, "
        "Roles TEXT, SecurityProfile TEXT COLLATE NOCASE NOT NULL, LastLogin DOUBLE, LastAddress TEXT);"
        "INSERT INTO VLMUsers (Username, Password, Roles, SecurityProfile) VALUES "
        "('admin', 'top secret', 'admin', 'AllAccess'), ('eve', '', NULL, 'AllAccess'), "
        "('nul', NULL, NULL, 'AllAccess'), ('jo', 'caf\xC3\xA9', NULL, 'AllAccess');");
  }
  auto store = Open();

  struct Case {
    const char* user;
    std::string hash;
  };
  // An empty password and a NULL one both end as NULL. The last one shows that the upgrade hashes
  // by the same rule as PasswordMD5: the accented letter counts as one "?".
  const Case cases[] = {{"admin", TDBUsers2::PasswordMD5("top secret")},
                        {"eve", "NULL"},
                        {"nul", "NULL"},
                        {"jo", TDBUsers2::PasswordMD5("caf?")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Cell(*store, std::string("SELECT PasswordMD5 FROM VLMUsers WHERE Username='") + c.user + "'"), c.hash);
    // The old column stays in the table and only its values are cleared; without the column this
    // query would fail.
    EXPECT_EQ(Cell(*store, std::string("SELECT Password FROM VLMUsers WHERE Username='") + c.user + "'"), "NULL");
  }
  // The missing tables were created and no admin was added to the existing users.
  EXPECT_EQ(store->GetUsers().Count(), 4);
  EXPECT_EQ(store->GetGroups().Count(), 0);

  // The copy in the users backup folder still holds the clear passwords.
  const fs::path copy = FFolder / "Users Backup" / "users.db";
  ASSERT_TRUE(fs::exists(copy));
  test::TOtherConnection backup(copy);
  EXPECT_EQ(backup.Scalar("SELECT count(*) FROM VLMUsers WHERE Password='top secret'"), 1);
  // The copy has no PasswordMD5 column, so it was taken before the upgrade changed the table.
  EXPECT_EQ(backup.Scalar("SELECT count(*) FROM pragma_table_info('VLMUsers') WHERE name='PasswordMD5'"), 0);

  // The next start finds the column and upgrades nothing.
  store.reset();
  auto again = Open();
  EXPECT_EQ(Cell(*again, "SELECT PasswordMD5 FROM VLMUsers WHERE Username='admin'"),
            TDBUsers2::PasswordMD5("top secret"));
  // One backup over two starts: the second made no copy.
  EXPECT_EQ(DebugLogCount("Database backup: "), 1);
}

TEST_P(UsersStoreTest, FullDiskRaisesOnInsertsAndReportsOnUpdates) {
  if (OnPostgreSql()) GTEST_SKIP() << "a file's page limit brings about the full disk";
  auto store = Open();
  ASSERT_EQ(store->AddGroup(Group("Existing")), "");
  // Let the file grow no further.
  store->Execute("PRAGMA max_page_count = " + std::to_string(store->QueryInt64("PRAGMA page_count;")) + ";", {}, false);
  const std::string big(200000, 'x');

  // Passes only if the call throws EVLMDiskFull. No exception is reported as a failure, and one of
  // another type leaves the helper and fails the test.
  const auto expectDiskFull = [](const auto& aCall) {
    try {
      aCall();
      ADD_FAILURE() << "no EVLMDiskFull";
    } catch (const EVLMDiskFull& e) {
      EXPECT_EQ(std::string(e.what()).rfind("This disk is full on the server: ", 0), 0u) << e.what();
    }
  };
  expectDiskFull([&] { store->AddGroup(Group("Big", big)); });
  UserStruct user = User("big");
  user.Item.Description = big;
  expectDiskFull([&] { store->AddUser(user); });
  SecurityStruct security = Security("Big");
  security.Item.Description = big;
  expectDiskFull([&] { store->AddSecurityProfile(security); });

  // An update answers with its message instead.
  EXPECT_EQ(store->ModifyGroup(Group("Existing", big)).rfind("Error: ", 0), 0u);
  // The failed insert of "Big" left no row behind.
  EXPECT_EQ(store->GetGroups().Count(), 1);
}

TEST_P(UsersStoreTest, FacadeReachesTheSingleInstance) {
  // The static calls go through one instance that DBConnect creates; before that they throw.
  EXPECT_THROW(TDBUsers2::GetUsers(), std::runtime_error);
  // Starts with a text so that an empty value afterwards shows DBConnect has set it.
  std::string error = "unset";
  DBUsers::DBConnect(error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(TDBUsers2::AddGroup(Group("Team")), "");
  ASSERT_EQ(TDBUsers2::AddUserToGroup("admin", "team"), "");
  EXPECT_EQ(Names(TDBUsers2::GroupsUsers("TEAM")), (std::vector<std::string>{"admin"}));
  // The instance belongs to the process and not to the test. Left connected, it would still be
  // there when this test runs on the next back end, whose first line expects a throw.
  DBUsers::DBDisconnect();
  EXPECT_EQ(DBUsers::Instance(), nullptr);
  EXPECT_THROW(TDBUsers2::GetGroups(), std::runtime_error);
}

}  // namespace
}  // namespace vlm
