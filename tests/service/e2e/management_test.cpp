// Administration through the real service: users, groups, their links and security
// profiles with each message; managed profiles uploaded and downloaded in parts, their
// group links, LoginEx; and an ordinary user refused by every administrator function.
#include "tests/support/service_process.h"

#include "model/errors.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// A fatal check leaves only this function, not its caller. In SetUp the framework then skips the
// test body, but elsewhere the caller carries on with a client that isn't logged in.
void LogIn(RpcClient& aClient, const std::string& aUser, const std::string& aPassword) {
  const auto result =
      FromJSON<LoginResult>(aClient.Result(fn::Login, {P::Username(aUser), P::Password(aPassword)}).Text());
  ASSERT_TRUE(result.Item.Success) << aUser;
}

// The password is sent in clear and comes back from the service only as an MD5 hash. The default
// AllAccess profile doesn't make an administrator: that depends on aRoles, as the last test shows.
std::string User(const std::string& aName, const std::string& aPassword, const std::string& aProfile = "AllAccess",
                 const std::string& aRoles = "") {
  UserStruct user;
  user.Item.Username = aName;
  user.Item.ClearPassword = aPassword;
  user.Item.SecurityProfile = aProfile;
  user.Item.Roles = aRoles;
  return ToJSON(user);
}

std::string Group(const std::string& aName, const std::string& aDescription = "") {
  GroupStruct group;
  // The values are assigned by position, so this relies on the record declaring the name before
  // the description.
  group.Item = {aName, aDescription};
  return ToJSON(group);
}

// Three rights are switched on and the rest are left at their defaults. The listing check below
// relies on this mix to show that each right is stored on its own.
std::string Security(const std::string& aName, const std::string& aDescription = "") {
  SecurityStruct security;
  security.Item.ProfileName = aName;
  security.Item.Description = aDescription;
  security.Item.CanCreateProfiles = true;
  security.Item.CanDeleteProfiles = true;
  security.Item.CanRunProfilesManually = true;
  return ToJSON(security);
}

std::vector<std::string> Strings(const rpc::Value& aValue) { return FromJSON<StringsArray>(aValue.Text()).Items(); }

// "SENT" is a marker and no valid GUID. After a completed upload the service must have replaced it
// with its own, while a refused part must return it untouched. ImportSchedule is on so that the
// listing can show it survived.
ProfileStructRecord Profile(const std::string& aName, int aVersion = 1) {
  return {.ProfileName = aName,
          .ProfileVersion = aVersion,
          .ProfileGUID = "SENT",
          .ImportSchedule = true,
          .DeleteProfile = false,
          .ProfileDesc = "nightly"};
}

// An empty Result means that this part was accepted. ProfileDetails carries the record back, with
// the new GUID once the upload is complete.
UploadProfileResultRecord Upload(RpcClient& aClient, const ProfileStructRecord& aProfile, const std::string& aData,
                                 EUploadStatus aStatus) {
  ProfileStruct details;
  details.Item = aProfile;
  const rpc::Value reply = aClient.Result(fn::UploadProfile, {P::ProfileDetails(ToJSON(details)), P::Data(aData),
                                                              P::PartStatus(static_cast<int>(aStatus))});
  return FromJSON<UploadProfileResult>(reply.Text()).Item;
}

// Parts count from 1 and start at (aPart - 1) * aSize. A part past the end and an unknown profile
// both give empty data, so use GetProfileSize to tell them apart: it answers -1 for an unknown
// name.
std::string Download(RpcClient& aClient, const std::string& aName, int aPart, std::int64_t aSize) {
  return aClient.Result(fn::DownloadProfile, {P::ProfileName(aName), P::PartNum(aPart), P::PartSize(aSize)})
      .ByteArray();
}

// The service's form is 32 upper-case hex digits without dashes or braces. isxdigit also accepts a
// to f, hence the second test, and the casts are needed because a negative char is undefined for
// these functions.
bool IsGUID(const std::string& aText) {
  if (aText.size() != 32) return false;
  for (char c : aText)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
  return true;
}

// Each test gets its own service process and store, so counts start from the built-in records: one
// user, one security profile, no groups and no managed profiles.
class ManagementE2E : public ::testing::Test {
 protected:
  void SetUp() override { LogIn(FAdmin, "admin", ""); }

  // Must stay above FAdmin, whose initializer uses it. Members are destroyed in reverse order, so
  // the client goes before the service.
  ServiceProcess FService;
  RpcClient FAdmin = FService.Client();
};

TEST_F(ManagementE2E, UsersGroupsLinksAndSecurityProfiles) {
  // The expected value holds text for functions that answer with a message, where empty means
  // success, and a bool for the delete functions.
  struct Step {
    wire::Function function;
    rpc::Record params;
    rpc::Value expected;
    bool prefix = false;  // the expected text is the start of the answer (SQLite's message follows)
  };
  // The steps share one store and build on each other, so their order matters. "BOB" is a
  // duplicate only because bob was added first, and the second link fails because bob is already
  // in "sales". Removing bob from a group that doesn't exist still answers true. Moving bob to
  // Limited is what makes the deletion of that profile answer false afterwards.
  const std::vector<Step> steps = {
      {fn::AddUser, {P::Details(User("bob", "pw"))}, ""},
      {fn::AddUser,
       {P::Details(User("BOB", "x"))},
       "Duplicate username (BOB) or invalid security profile (AllAccess): ",
       true},
      {fn::AddUser,
       {P::Details(User("carol", "x", "Nope"))},
       "Duplicate username (carol) or invalid security profile (Nope): ",
       true},
      {fn::AddUser, {P::Details(User("", "x"))}, "User name cannot be blank."},
      {fn::ModifyUser, {P::NewDetails(User("ghost", "x"))}, "User cannot be updated because it does not exist: ghost"},
      {fn::AddGroup, {P::Details(Group("Sales", "the sales team"))}, ""},
      {fn::AddGroup, {P::Details(Group("SALES"))}, "Duplicate groupname: SALES"},
      {fn::AddGroup, {P::Details(Group(""))}, "Group name cannot be blank."},
      {fn::ModifyGroup, {P::NewDetails(Group("Sales", "renamed team"))}, ""},
      {fn::ModifyGroup, {P::NewDetails(Group("Nobody"))}, "Group cannot be updated because it does not exist: Nobody"},
      {fn::AddUserToGroup, {P::Username("bob"), P::Groupname("sales")}, ""},
      {fn::AddUserToGroup,
       {P::Username("BOB"), P::Groupname("Sales")},
       "Cannot create user group relationship: ",
       true},
      {fn::AddUserToGroup,
       {P::Username("ghost"), P::Groupname("Sales")},
       "Cannot create user group relationship: ",
       true},
      {fn::DeleteUserFromGroup, {P::Username("bob"), P::Groupname("Nobody")}, true},
      {fn::AddSecurityProfile, {P::Details(Security("Limited", "runs only"))}, ""},
      {fn::AddSecurityProfile, {P::Details(Security("limited"))}, "Duplicate security profile: limited"},
      {fn::AddSecurityProfile, {P::Details(Security(""))}, "Profile name cannot be blank."},
      {fn::ModifySecurityProfile, {P::NewDetails(Security("Limited", "changed"))}, ""},
      {fn::ModifySecurityProfile,
       {P::NewDetails(Security("Other"))},
       "Security profile cannot be updated because it does not exist: Other"},
      {fn::ModifyUser, {P::NewDetails(User("bob", "pw2", "Limited"))}, ""},
      {fn::DeleteSecurityProfile, {P::ProfileName("Limited")}, false},    // bob still names it
      {fn::DeleteSecurityProfile, {P::ProfileName("AllAccess")}, false},  // admin names it
  };
  for (const auto& step : steps) {
    // Call is used so that an error reply can be told from a refusal. Duplicates, blank names and
    // missing records are ordinary results with a message, so even the failing steps must not set
    // isError.
    const rpc::Reply reply = FAdmin.Call(step.function, step.params);
    ASSERT_FALSE(reply.isError) << step.function.name << ": " << reply.error;
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // prefix and npos otherwise.
    if (step.prefix)
      EXPECT_EQ(reply.result.Text().rfind(step.expected.Text(), 0), 0u)
          << step.function.name << ": " << reply.result.Text();
    else
      EXPECT_EQ(reply.result, step.expected) << step.function.name << ": " << rpc::EncodeResult(reply.result);
  }

  // What the lists show now.
  // Links keep the names as they were given and match them in any letter case.
  EXPECT_EQ(Strings(FAdmin.Result(fn::UsersGroups, {P::Username("BOB")})), std::vector<std::string>{"sales"});
  EXPECT_EQ(Strings(FAdmin.Result(fn::GroupsUsers, {P::Groupname("SALES")})), std::vector<std::string>{"bob"});
  const GroupArray groups = FromJSON<GroupArray>(FAdmin.Result(fn::GetGroups).Text());
  // One group shows that neither the duplicate nor the blank name was stored, and that modifying
  // "Nobody" didn't create it.
  ASSERT_EQ(groups.Count(), 1);
  EXPECT_EQ(groups[0], (GroupStructRecord{"Sales", "renamed team"}));
  const SecurityArray securities = FromJSON<SecurityArray>(FAdmin.Result(fn::GetSecurityProfiles).Text());
  // The built-in AllAccess comes first and Limited second. Modifying "Other" added nothing.
  ASSERT_EQ(securities.Count(), 2);
  EXPECT_EQ(securities[1].Description, "changed");
  EXPECT_TRUE(securities[1].CanCreateProfiles && securities[1].CanDeleteProfiles &&
              securities[1].CanRunProfilesManually);
  // These two rights were never set by Security, so they must come back off.
  EXPECT_FALSE(securities[1].AllAccess || securities[1].CanModifyProfiles);
  const UserArray users = FromJSON<UserArray>(FAdmin.Result(fn::GetUsers).Text());
  ASSERT_EQ(users.Count(), 2);
  EXPECT_EQ(users[1].Username, "bob");
  // The clear password is never listed, even to an administrator. The hash is that of the second
  // password, which shows that ModifyUser replaced the first.
  EXPECT_EQ(users[1].ClearPassword, "");
  EXPECT_EQ(users[1].MD5Password, "6DBA9E5ADDD4B9C035F053BA02387077");  // MD5 of "pw2"
  EXPECT_EQ(users[1].SecurityProfile, "Limited");

  // bob's login reports his security profile.
  RpcClient bob = FService.Client();
  const auto login = FromJSON<LoginResult>(bob.Result(fn::Login, {P::Username("bob"), P::Password("pw2")}).Text()).Item;
  EXPECT_TRUE(login.Success);
  EXPECT_FALSE(login.IsAdmin);
  EXPECT_EQ(login.Security.ProfileName, "Limited");
  EXPECT_TRUE(login.Security.CanRunProfilesManually);

  // Deleting a group removes its links only; deleting a user removes his links.
  EXPECT_EQ(FAdmin.Result(fn::DeleteGroup, {P::GroupName("Sales")}), rpc::Value(true));
  EXPECT_EQ(Strings(FAdmin.Result(fn::UsersGroups, {P::Username("bob")})), std::vector<std::string>{});
  EXPECT_EQ(FromJSON<UserArray>(FAdmin.Result(fn::GetUsers).Text()).Count(), 2);
  EXPECT_EQ(FAdmin.Result(fn::DeleteUser, {P::Username("bob")}), rpc::Value(true));
  // The same call answered false while bob named the profile. With him gone it succeeds.
  EXPECT_EQ(FAdmin.Result(fn::DeleteSecurityProfile, {P::ProfileName("Limited")}), rpc::Value(true));
  EXPECT_EQ(FromJSON<UserArray>(FAdmin.Result(fn::GetUsers).Text()).Count(), 1);
  EXPECT_EQ(FAdmin.Result(fn::Backup), rpc::Value(true));
}

TEST_F(ManagementE2E, ManagedProfilesInPartsAndTheirGroups) {
  ASSERT_EQ(FAdmin.Result(fn::AddUser, {P::Details(User("bob", "pw"))}), rpc::Value(""));
  for (const char* group : {"G1", "G2"})
    ASSERT_EQ(FAdmin.Result(fn::AddGroup, {P::Details(Group(group))}), rpc::Value(""));
  // bob joins G2 only, so whatever he reaches later must come through that group and not through
  // G1.
  ASSERT_EQ(FAdmin.Result(fn::AddUserToGroup, {P::Username("bob"), P::Groupname("G2")}), rpc::Value(""));

  // One part.
  const UploadProfileResultRecord one = Upload(FAdmin, Profile("Docs"), "0123456789", EUSFirstAndOnlyPart);
  EXPECT_EQ(one.Result, "");
  EXPECT_TRUE(IsGUID(one.ProfileDetails.ProfileGUID)) << one.ProfileDetails.ProfileGUID;
  EXPECT_EQ(one.ProfileDetails.ProfileDesc, "nightly");
  // The lookup uses another letter case and must return the very GUID that the upload reported.
  EXPECT_EQ(FAdmin.Result(fn::GetProfileGUID, {P::ProfileName("docs")}), rpc::Value(one.ProfileDetails.ProfileGUID));
  EXPECT_EQ(FAdmin.Result(fn::GetProfileSize, {P::ProfileName("Docs")}), rpc::Value(std::int64_t{10}));
  // Downloaded in parts of 4: 4, 4, 2 bytes, then nothing.
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 4), "0123");
  EXPECT_EQ(Download(FAdmin, "Docs", 2, 4), "4567");
  EXPECT_EQ(Download(FAdmin, "Docs", 3, 4), "89");
  EXPECT_EQ(Download(FAdmin, "Docs", 4, 4), "");
  EXPECT_EQ(Download(FAdmin, "Missing", 1, 4), "");
  // Size -1 marks an unknown profile, which the empty download above can't show.
  EXPECT_EQ(FAdmin.Result(fn::GetProfileSize, {P::ProfileName("Missing")}), rpc::Value(std::int64_t{-1}));

  // Linked to both groups and marked for deletion, then uploaded again in three parts:
  // until the last part the old content stays; then the links stay, the GUID changes,
  // the mark is cleared.
  ASSERT_EQ(FAdmin.Result(fn::AddProfileToGroup, {P::ProfileName("Docs"), P::GroupName("G1")}), rpc::Value(""));
  // Both names are given in another case. The link is accepted, and the group is later listed as
  // "g2", the spelling used here, not as "G2".
  ASSERT_EQ(FAdmin.Result(fn::AddProfileToGroup, {P::ProfileName("DOCS"), P::GroupName("g2")}), rpc::Value(""));
  EXPECT_EQ(FAdmin.Result(fn::AddProfileToGroup, {P::ProfileName("Docs"), P::GroupName("G1")})
                .Text()
                .rfind("Cannot create profile group relationship: ", 0),
            0u);
  ASSERT_EQ(FAdmin.Result(fn::MarkProfileForDeletion, {P::ProfileName("Docs"), P::MarkForDeletion(true)}),
            rpc::Value(""));
  EXPECT_EQ(FAdmin.Result(fn::MarkProfileForDeletion, {P::ProfileName("None"), P::MarkForDeletion(true)}),
            rpc::Value("Profile cannot be updated because it does not exist: None"));
  EXPECT_EQ(Upload(FAdmin, Profile("Docs", 2), "abc", EUSFirstPart).Result, "");
  EXPECT_EQ(Upload(FAdmin, Profile("Docs", 2), "def", EUSPart).Result, "");
  // Asked with a part size larger than the content, so one call returns the whole of it. Two parts
  // of the new version have arrived by now and must not show.
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 100), "0123456789");
  const UploadProfileResultRecord three = Upload(FAdmin, Profile("Docs", 2), "gh", EUSLastPart);
  EXPECT_EQ(three.Result, "");
  EXPECT_TRUE(IsGUID(three.ProfileDetails.ProfileGUID));
  EXPECT_NE(three.ProfileDetails.ProfileGUID, one.ProfileDetails.ProfileGUID);
  // The three parts "abc", "def" and "gh" are joined in the order they were sent.
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 100), "abcdefgh");
  EXPECT_EQ(Strings(FAdmin.Result(fn::ProfilesGroups, {P::ProfileName("Docs")})),
            (std::vector<std::string>{"G1", "g2"}));
  EXPECT_EQ(Strings(FAdmin.Result(fn::GroupsProfiles, {P::Groupname("G1")})), std::vector<std::string>{"Docs"});
  ProfileArray listed = FromJSON<ProfileArray>(FAdmin.Result(fn::GetManagedProfiles).Text());
  ASSERT_EQ(listed.Count(), 1);
  // Version 2 comes from the details sent with the upload. The cleared mark shows that publishing
  // again cancels a pending deletion.
  EXPECT_EQ(listed[0].ProfileVersion, 2);
  EXPECT_FALSE(listed[0].DeleteProfile);
  EXPECT_TRUE(listed[0].ImportSchedule);

  // Parts without a first part, and an aborted upload.
  const std::string notStarted = "The profile (Mail) cannot be uploaded because the upload was not started correctly";
  const UploadProfileResultRecord orphan = Upload(FAdmin, Profile("Mail"), "x", EUSPart);
  EXPECT_EQ(orphan.Result, notStarted);
  // A refused part returns the details exactly as sent, including the "SENT" marker, so no GUID
  // was assigned.
  EXPECT_EQ(orphan.ProfileDetails, Profile("Mail"));
  EXPECT_EQ(Upload(FAdmin, Profile("Mail"), "x", EUSFirstPart).Result, "");
  // The abort ends the upload that the line above started. The last part that follows is then
  // refused just as if no first part had ever come.
  EXPECT_EQ(Upload(FAdmin, Profile("Mail"), "", EUSAbort).Result, "");
  EXPECT_EQ(Upload(FAdmin, Profile("Mail"), "y", EUSLastPart).Result, notStarted);
  EXPECT_EQ(FromJSON<ProfileArray>(FAdmin.Result(fn::GetManagedProfiles).Text()).Count(), 1);

  // bob reaches Docs through G2; UsersProfiles answers for the session's user only.
  ASSERT_EQ(Upload(FAdmin, Profile("Other"), "o", EUSFirstAndOnlyPart).Result, "");
  RpcClient bob = FService.Client();
  // LoginEx logs in and returns both lists in one answer. They arrive as JSON text in the Str
  // members while the optional members stay unset. The managed list has both profiles, but bob's
  // own list has only Docs, since Other is linked to no group.
  const auto loginEx =
      FromJSON<LoginExResult>(bob.Result(fn::LoginEx, {P::Username("bob"), P::Password("pw")}).Text()).Item;
  EXPECT_TRUE(loginEx.Success);
  EXPECT_FALSE(loginEx.ManagedProfiles.has_value());
  EXPECT_FALSE(loginEx.UsersProfiles.has_value());
  EXPECT_EQ(FromJSON<ProfileArray>(loginEx.ManagedProfilesStr).Count(), 2);
  EXPECT_EQ(loginEx.UsersProfilesStr, R"({"FItems":["Docs"]})");
  // The name "admin" is passed and ignored: the answer is still bob's. To ask about another user
  // an administrator calls UsersProfiles2.
  EXPECT_EQ(Strings(bob.Result(fn::UsersProfiles, {P::Username("admin")})), std::vector<std::string>{"Docs"});
  EXPECT_EQ(Strings(FAdmin.Result(fn::UsersProfiles)), std::vector<std::string>{});
  EXPECT_EQ(Strings(FAdmin.Result(fn::UsersProfiles2, {P::Username("bob")})), std::vector<std::string>{"Docs"});
  // The content is "abcdefgh", so part 2 of size 3 starts at byte 3 and gives "def". An ordinary
  // user may download.
  EXPECT_EQ(Download(bob, "Docs", 2, 3), "def");

  const auto failedEx =
      FromJSON<LoginExResult>(bob.Result(fn::LoginEx, {P::Username("bob"), P::Password("no")}).Text()).Item;
  EXPECT_FALSE(failedEx.Success);
  // After a failed login the lists are empty text, not an empty JSON list, so they must not be
  // parsed before Success is checked.
  EXPECT_EQ(failedEx.ManagedProfilesStr, "");
  EXPECT_EQ(failedEx.UsersProfilesStr, "");

  // Deleting removes the row, the links and the file.
  EXPECT_EQ(FAdmin.Result(fn::DeleteProfileFromGroup, {P::ProfileName("Docs"), P::GroupName("G1")}), rpc::Value(true));
  // Only the link to G1 was removed by hand. The one to G2 is still there, and must disappear
  // together with the profile.
  EXPECT_EQ(FAdmin.Result(fn::DeleteProfile, {P::ProfileName("Docs")}), rpc::Value(true));
  EXPECT_EQ(FAdmin.Result(fn::GetProfileGUID, {P::ProfileName("Docs")}), rpc::Value(""));
  EXPECT_EQ(Strings(FAdmin.Result(fn::GroupsProfiles, {P::Groupname("G2")})), std::vector<std::string>{});
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 100), "");
}

// The service keeps the listing and the parts it answered with, but every change made
// through it is in the very next answer.
TEST_F(ManagementE2E, TheNextListingAndPartShowEveryChange) {
  // Each profile becomes one short text such as "Docs v1 marked". Sorting keeps the comparison
  // independent of the order in which the service lists them.
  const auto listing = [&] {
    std::vector<std::string> rows;
    for (const auto& p : FromJSON<ProfileArray>(FAdmin.Result(fn::GetManagedProfiles).Text()))
      rows.push_back(fmt::format("{} v{}{}", p.ProfileName, p.ProfileVersion, p.DeleteProfile ? " marked" : ""));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  // ASSERT_EQ returns without a value, which this lambda allows because it returns nothing. A
  // failure ends only the lambda, and the checks of the step still run.
  const auto mark = [&](bool aMark) {
    ASSERT_EQ(FAdmin.Result(fn::MarkProfileForDeletion, {P::ProfileName("Docs"), P::MarkForDeletion(aMark)}),
              rpc::Value(""));
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> listed;
    std::string firstPart;
  };
  // Every row gives the state after all the changes up to it. Publishing "DOCS" replaces "Docs"
  // instead of adding a second profile, and the listing takes the new spelling. Its first four
  // bytes change from "0123" to "abcd". The deletion uses a third spelling and leaves Mail alone.
  const std::vector<Step> steps = {
      {"uploaded", [&] { Upload(FAdmin, Profile("Docs"), "0123456789", EUSFirstAndOnlyPart); }, {"Docs v1"}, "0123"},
      {"marked", [&] { mark(true); }, {"Docs v1 marked"}, "0123"},
      {"another",
       [&] { Upload(FAdmin, Profile("Mail"), "m", EUSFirstAndOnlyPart); },
       {"Docs v1 marked", "Mail v1"},
       "0123"},
      {"unmarked", [&] { mark(false); }, {"Docs v1", "Mail v1"}, "0123"},
      {"published anew",
       [&] { Upload(FAdmin, Profile("DOCS", 2), "abcdefgh", EUSFirstAndOnlyPart); },
       {"DOCS v2", "Mail v1"},
       "abcd"},
      {"deleted", [&] { FAdmin.Result(fn::DeleteProfile, {P::ProfileName("docs")}); }, {"Mail v1"}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The first pair of answers comes straight after the change and would expose stale data. The
    // second pair repeats the same questions with nothing changed in between, so a kept answer has
    // to agree with a fresh one.
    EXPECT_EQ(listing(), step.listed);
    EXPECT_EQ(Download(FAdmin, "Docs", 1, 4), step.firstPart);
    EXPECT_EQ(listing(), step.listed);
    EXPECT_EQ(Download(FAdmin, "Docs", 1, 4), step.firstPart);
  }
}

TEST_F(ManagementE2E, OrdinaryUsersAreRefusedAdministratorFunctions) {
  ASSERT_EQ(FAdmin.Result(fn::AddUser, {P::Details(User("bob", "pw"))}), rpc::Value(""));
  // eve differs from bob only in her role text, so she tests the role comparison while he tests a
  // user with no role. Both have the AllAccess profile, which must not open these functions.
  ASSERT_EQ(FAdmin.Result(fn::AddUser, {P::Details(User("eve", "pw", "AllAccess", "Admin"))}), rpc::Value(""));
  ASSERT_EQ(Upload(FAdmin, Profile("Docs"), "data", EUSFirstAndOnlyPart).Result, "");

  // A new administrator function belongs in this list, otherwise nothing here checks that ordinary
  // users are refused it.
  const std::vector<wire::Function> adminOnly = {fn::AddUser,
                                                 fn::DeleteUser,
                                                 fn::GetUsers,
                                                 fn::ModifyUser,
                                                 fn::AddGroup,
                                                 fn::DeleteGroup,
                                                 fn::ModifyGroup,
                                                 fn::GetGroups,
                                                 fn::AddUserToGroup,
                                                 fn::DeleteUserFromGroup,
                                                 fn::UsersGroups,
                                                 fn::GroupsUsers,
                                                 fn::AddProfileToGroup,
                                                 fn::DeleteProfileFromGroup,
                                                 fn::ProfilesGroups,
                                                 fn::GroupsProfiles,
                                                 fn::AddSecurityProfile,
                                                 fn::DeleteSecurityProfile,
                                                 fn::ModifySecurityProfile,
                                                 fn::GetSecurityProfiles,
                                                 fn::UploadProfile,
                                                 fn::MarkProfileForDeletion,
                                                 fn::DeleteProfile,
                                                 fn::UsersProfiles2,
                                                 fn::Backup,
                                                 fn::AddIP,
                                                 fn::DeleteIP,
                                                 fn::IPCanAccess,
                                                 fn::IPGet,
                                                 fn::AddHostname,
                                                 fn::DeleteHostname,
                                                 fn::HostnameCanAccess,
                                                 fn::HostnameGet,
                                                 fn::GetSessions};
  // "Admin" with a capital A is no administrator: the role compares exactly.
  for (const char* user : {"bob", "eve"}) {
    RpcClient client = FService.Client();
    LogIn(client, user, "pw");
    // Every function gets the same two parameters, whether it uses them or not. They name a real
    // user and a real profile, so a missing refusal in DeleteUser or DeleteProfile would remove a
    // record and show in the counts at the end.
    for (const wire::Function& function : adminOnly)
      EXPECT_EQ(client.Error(function, {P::Username("bob"), P::ProfileName("Docs")}),
                fmt::format(kAdminOnlyFormat, function.name))
          << user;

    // From here on come the functions that ordinary users may call: they see and download every
    // managed profile, even one that no group links to them.
    EXPECT_EQ(FromJSON<ProfileArray>(client.Result(fn::GetManagedProfiles).Text()).Count(), 1);
    EXPECT_EQ(Download(client, "Docs", 1, 10), "data");
    EXPECT_EQ(client.Result(fn::GetProfileSize, {P::ProfileName("Docs")}), rpc::Value(std::int64_t{4}));
    EXPECT_EQ(client.Result(fn::GetProfileGUID, {P::ProfileName("Docs")}).Text().size(), 32u);
    // Empty because neither user belongs to a group, although the profile is visible in the full
    // listing above.
    EXPECT_EQ(Strings(client.Result(fn::UsersProfiles)), std::vector<std::string>{});
    EXPECT_EQ(client.Result(fn::MySessionID), rpc::Value(client.SessionID()));
  }
  // Nothing was changed by the refused calls.
  EXPECT_EQ(FromJSON<UserArray>(FAdmin.Result(fn::GetUsers).Text()).Count(), 3);
  EXPECT_EQ(FromJSON<ProfileArray>(FAdmin.Result(fn::GetManagedProfiles).Text()).Count(), 1);
}

}  // namespace
}  // namespace vlm::test
