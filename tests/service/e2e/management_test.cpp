// Administration through the real service: users, groups, their links and security
// profiles with each message; managed profiles uploaded and downloaded in parts, their
// group links, LoginEx; and an ordinary user refused by every administrator function.
#include "tests/support/service_process.h"

#include "model/errors.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

void LogIn(RpcClient& aClient, const std::string& aUser, const std::string& aPassword) {
  const auto result =
      FromJSON<LoginResult>(aClient.Result("Login", {{"Username", aUser}, {"Password", aPassword}}).Text());
  ASSERT_TRUE(result.Item.Success) << aUser;
}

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
  group.Item = {aName, aDescription};
  return ToJSON(group);
}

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

ProfileStructRecord Profile(const std::string& aName, int aVersion = 1) {
  return {.ProfileName = aName,
          .ProfileVersion = aVersion,
          .ProfileGUID = "SENT",
          .ImportSchedule = true,
          .DeleteProfile = false,
          .ProfileDesc = "nightly"};
}

UploadProfileResultRecord Upload(RpcClient& aClient, const ProfileStructRecord& aProfile, const std::string& aData,
                                 EUploadStatus aStatus) {
  ProfileStruct details;
  details.Item = aProfile;
  const rpc::Value reply = aClient.Result("UploadProfile", {{"ProfileDetails", ToJSON(details)},
                                                            {"Data", rpc::Value::FromBytes(aData)},
                                                            {"PartStatus", static_cast<int>(aStatus)}});
  return FromJSON<UploadProfileResult>(reply.Text()).Item;
}

std::string Download(RpcClient& aClient, const std::string& aName, int aPart, std::int64_t aSize) {
  return aClient.Result("DownloadProfile", {{"ProfileName", aName}, {"PartNum", aPart}, {"PartSize", aSize}})
      .ByteArray();
}

bool IsGUID(const std::string& aText) {
  if (aText.size() != 32) return false;
  for (char c : aText)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
  return true;
}

class ManagementE2E : public ::testing::Test {
 protected:
  void SetUp() override { LogIn(FAdmin, "admin", ""); }

  ServiceProcess FService;
  RpcClient FAdmin = FService.Client();
};

TEST_F(ManagementE2E, UsersGroupsLinksAndSecurityProfiles) {
  struct Step {
    const char* function;
    rpc::Record params;
    rpc::Value expected;
    bool prefix = false;  // the expected text is the start of the answer (SQLite's message follows)
  };
  const std::vector<Step> steps = {
      {"AddUser", {{"Details", User("bob", "pw")}}, ""},
      {"AddUser",
       {{"Details", User("BOB", "x")}},
       "Duplicate username (BOB) or invalid security profile (AllAccess): ",
       true},
      {"AddUser",
       {{"Details", User("carol", "x", "Nope")}},
       "Duplicate username (carol) or invalid security profile (Nope): ",
       true},
      {"AddUser", {{"Details", User("", "x")}}, "User name cannot be blank."},
      {"ModifyUser", {{"NewDetails", User("ghost", "x")}}, "User cannot be updated because it does not exist: ghost"},
      {"AddGroup", {{"Details", Group("Sales", "the sales team")}}, ""},
      {"AddGroup", {{"Details", Group("SALES")}}, "Duplicate groupname: SALES"},
      {"AddGroup", {{"Details", Group("")}}, "Group name cannot be blank."},
      {"ModifyGroup", {{"NewDetails", Group("Sales", "renamed team")}}, ""},
      {"ModifyGroup", {{"NewDetails", Group("Nobody")}}, "Group cannot be updated because it does not exist: Nobody"},
      {"AddUserToGroup", {{"Username", "bob"}, {"Groupname", "sales"}}, ""},
      {"AddUserToGroup",
       {{"Username", "BOB"}, {"Groupname", "Sales"}},
       "Cannot create user group relationship: ",
       true},
      {"AddUserToGroup",
       {{"Username", "ghost"}, {"Groupname", "Sales"}},
       "Cannot create user group relationship: ",
       true},
      {"DeleteUserFromGroup", {{"Username", "bob"}, {"Groupname", "Nobody"}}, true},
      {"AddSecurityProfile", {{"Details", Security("Limited", "runs only")}}, ""},
      {"AddSecurityProfile", {{"Details", Security("limited")}}, "Duplicate security profile: limited"},
      {"AddSecurityProfile", {{"Details", Security("")}}, "Profile name cannot be blank."},
      {"ModifySecurityProfile", {{"NewDetails", Security("Limited", "changed")}}, ""},
      {"ModifySecurityProfile",
       {{"NewDetails", Security("Other")}},
       "Security profile cannot be updated because it does not exist: Other"},
      {"ModifyUser", {{"NewDetails", User("bob", "pw2", "Limited")}}, ""},
      {"DeleteSecurityProfile", {{"ProfileName", "Limited"}}, false},    // bob still names it
      {"DeleteSecurityProfile", {{"ProfileName", "AllAccess"}}, false},  // admin names it
  };
  for (const auto& step : steps) {
    const rpc::Reply reply = FAdmin.Call(step.function, step.params);
    ASSERT_FALSE(reply.isError) << step.function << ": " << reply.error;
    if (step.prefix)
      EXPECT_EQ(reply.result.Text().rfind(step.expected.Text(), 0), 0u) << step.function << ": " << reply.result.Text();
    else
      EXPECT_EQ(reply.result, step.expected) << step.function << ": " << rpc::EncodeResult(reply.result);
  }

  // What the lists show now.
  // Links keep the names as they were given and match them in any letter case.
  EXPECT_EQ(Strings(FAdmin.Result("UsersGroups", {{"Username", "BOB"}})), std::vector<std::string>{"sales"});
  EXPECT_EQ(Strings(FAdmin.Result("GroupsUsers", {{"Groupname", "SALES"}})), std::vector<std::string>{"bob"});
  const GroupArray groups = FromJSON<GroupArray>(FAdmin.Result("GetGroups").Text());
  ASSERT_EQ(groups.Count(), 1);
  EXPECT_EQ(groups[0], (GroupStructRecord{"Sales", "renamed team"}));
  const SecurityArray securities = FromJSON<SecurityArray>(FAdmin.Result("GetSecurityProfiles").Text());
  ASSERT_EQ(securities.Count(), 2);
  EXPECT_EQ(securities[1].Description, "changed");
  EXPECT_TRUE(securities[1].CanCreateProfiles && securities[1].CanDeleteProfiles &&
              securities[1].CanRunProfilesManually);
  EXPECT_FALSE(securities[1].AllAccess || securities[1].CanModifyProfiles);
  const UserArray users = FromJSON<UserArray>(FAdmin.Result("GetUsers").Text());
  ASSERT_EQ(users.Count(), 2);
  EXPECT_EQ(users[1].Username, "bob");
  EXPECT_EQ(users[1].ClearPassword, "");
  EXPECT_EQ(users[1].MD5Password, "6D5779B9B85BD4F11E44C9772E0DE602");  // MD5 of "pw2"
  EXPECT_EQ(users[1].SecurityProfile, "Limited");

  // bob's login reports his security profile.
  RpcClient bob = FService.Client();
  const auto login = FromJSON<LoginResult>(bob.Result("Login", {{"Username", "bob"}, {"Password", "pw2"}}).Text()).Item;
  EXPECT_TRUE(login.Success);
  EXPECT_FALSE(login.IsAdmin);
  EXPECT_EQ(login.Security.ProfileName, "Limited");
  EXPECT_TRUE(login.Security.CanRunProfilesManually);

  // Deleting a group removes its links only; deleting a user removes his links.
  EXPECT_EQ(FAdmin.Result("DeleteGroup", {{"GroupName", "Sales"}}), rpc::Value(true));
  EXPECT_EQ(Strings(FAdmin.Result("UsersGroups", {{"Username", "bob"}})), std::vector<std::string>{});
  EXPECT_EQ(FromJSON<UserArray>(FAdmin.Result("GetUsers").Text()).Count(), 2);
  EXPECT_EQ(FAdmin.Result("DeleteUser", {{"Username", "bob"}}), rpc::Value(true));
  EXPECT_EQ(FAdmin.Result("DeleteSecurityProfile", {{"ProfileName", "Limited"}}), rpc::Value(true));
  EXPECT_EQ(FromJSON<UserArray>(FAdmin.Result("GetUsers").Text()).Count(), 1);
  EXPECT_EQ(FAdmin.Result("Backup"), rpc::Value(true));
}

TEST_F(ManagementE2E, ManagedProfilesInPartsAndTheirGroups) {
  ASSERT_EQ(FAdmin.Result("AddUser", {{"Details", User("bob", "pw")}}), rpc::Value(""));
  for (const char* group : {"G1", "G2"})
    ASSERT_EQ(FAdmin.Result("AddGroup", {{"Details", Group(group)}}), rpc::Value(""));
  ASSERT_EQ(FAdmin.Result("AddUserToGroup", {{"Username", "bob"}, {"Groupname", "G2"}}), rpc::Value(""));

  // One part.
  const UploadProfileResultRecord one = Upload(FAdmin, Profile("Docs"), "0123456789", EUSFirstAndOnlyPart);
  EXPECT_EQ(one.Result, "");
  EXPECT_TRUE(IsGUID(one.ProfileDetails.ProfileGUID)) << one.ProfileDetails.ProfileGUID;
  EXPECT_EQ(one.ProfileDetails.ProfileDesc, "nightly");
  EXPECT_EQ(FAdmin.Result("GetProfileGUID", {{"ProfileName", "docs"}}), rpc::Value(one.ProfileDetails.ProfileGUID));
  EXPECT_EQ(FAdmin.Result("GetProfileSize", {{"ProfileName", "Docs"}}), rpc::Value(std::int64_t{10}));
  // Downloaded in parts of 4: 4, 4, 2 bytes, then nothing.
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 4), "0123");
  EXPECT_EQ(Download(FAdmin, "Docs", 2, 4), "4567");
  EXPECT_EQ(Download(FAdmin, "Docs", 3, 4), "89");
  EXPECT_EQ(Download(FAdmin, "Docs", 4, 4), "");
  EXPECT_EQ(Download(FAdmin, "Missing", 1, 4), "");
  EXPECT_EQ(FAdmin.Result("GetProfileSize", {{"ProfileName", "Missing"}}), rpc::Value(std::int64_t{-1}));

  // Linked to both groups and marked for deletion, then uploaded again in three parts:
  // until the last part the old content stays; then the links stay, the GUID changes,
  // the mark is cleared.
  ASSERT_EQ(FAdmin.Result("AddProfileToGroup", {{"ProfileName", "Docs"}, {"GroupName", "G1"}}), rpc::Value(""));
  ASSERT_EQ(FAdmin.Result("AddProfileToGroup", {{"ProfileName", "DOCS"}, {"GroupName", "g2"}}), rpc::Value(""));
  EXPECT_EQ(FAdmin.Result("AddProfileToGroup", {{"ProfileName", "Docs"}, {"GroupName", "G1"}})
                .Text()
                .rfind("Cannot create profile group relationship: ", 0),
            0u);
  ASSERT_EQ(FAdmin.Result("MarkProfileForDeletion", {{"ProfileName", "Docs"}, {"MarkForDeletion", true}}),
            rpc::Value(""));
  EXPECT_EQ(FAdmin.Result("MarkProfileForDeletion", {{"ProfileName", "None"}, {"MarkForDeletion", true}}),
            rpc::Value("Profile cannot be updated because it does not exist: None"));
  EXPECT_EQ(Upload(FAdmin, Profile("Docs", 2), "abc", EUSFirstPart).Result, "");
  EXPECT_EQ(Upload(FAdmin, Profile("Docs", 2), "def", EUSPart).Result, "");
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 100), "0123456789");
  const UploadProfileResultRecord three = Upload(FAdmin, Profile("Docs", 2), "gh", EUSLastPart);
  EXPECT_EQ(three.Result, "");
  EXPECT_TRUE(IsGUID(three.ProfileDetails.ProfileGUID));
  EXPECT_NE(three.ProfileDetails.ProfileGUID, one.ProfileDetails.ProfileGUID);
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 100), "abcdefgh");
  EXPECT_EQ(Strings(FAdmin.Result("ProfilesGroups", {{"ProfileName", "Docs"}})),
            (std::vector<std::string>{"G1", "g2"}));
  EXPECT_EQ(Strings(FAdmin.Result("GroupsProfiles", {{"Groupname", "G1"}})), std::vector<std::string>{"Docs"});
  ProfileArray listed = FromJSON<ProfileArray>(FAdmin.Result("GetManagedProfiles").Text());
  ASSERT_EQ(listed.Count(), 1);
  EXPECT_EQ(listed[0].ProfileVersion, 2);
  EXPECT_FALSE(listed[0].DeleteProfile);
  EXPECT_TRUE(listed[0].ImportSchedule);

  // Parts without a first part, and an aborted upload.
  const std::string notStarted = "The profile (Mail) cannot be uploaded because the upload was not started correctly";
  const UploadProfileResultRecord orphan = Upload(FAdmin, Profile("Mail"), "x", EUSPart);
  EXPECT_EQ(orphan.Result, notStarted);
  EXPECT_EQ(orphan.ProfileDetails, Profile("Mail"));
  EXPECT_EQ(Upload(FAdmin, Profile("Mail"), "x", EUSFirstPart).Result, "");
  EXPECT_EQ(Upload(FAdmin, Profile("Mail"), "", EUSAbort).Result, "");
  EXPECT_EQ(Upload(FAdmin, Profile("Mail"), "y", EUSLastPart).Result, notStarted);
  EXPECT_EQ(FromJSON<ProfileArray>(FAdmin.Result("GetManagedProfiles").Text()).Count(), 1);

  // bob reaches Docs through G2; UsersProfiles answers for the session's user only.
  ASSERT_EQ(Upload(FAdmin, Profile("Other"), "o", EUSFirstAndOnlyPart).Result, "");
  RpcClient bob = FService.Client();
  const auto loginEx =
      FromJSON<LoginExResult>(bob.Result("LoginEx", {{"Username", "bob"}, {"Password", "pw"}}).Text()).Item;
  EXPECT_TRUE(loginEx.Success);
  EXPECT_FALSE(loginEx.ManagedProfiles.has_value());
  EXPECT_FALSE(loginEx.UsersProfiles.has_value());
  EXPECT_EQ(FromJSON<ProfileArray>(loginEx.ManagedProfilesStr).Count(), 2);
  EXPECT_EQ(loginEx.UsersProfilesStr, R"({"FItems":["Docs"]})");
  EXPECT_EQ(Strings(bob.Result("UsersProfiles", {{"Username", "admin"}})), std::vector<std::string>{"Docs"});
  EXPECT_EQ(Strings(FAdmin.Result("UsersProfiles")), std::vector<std::string>{});
  EXPECT_EQ(Strings(FAdmin.Result("UsersProfiles2", {{"Username", "bob"}})), std::vector<std::string>{"Docs"});
  EXPECT_EQ(Download(bob, "Docs", 2, 3), "def");

  const auto failedEx =
      FromJSON<LoginExResult>(bob.Result("LoginEx", {{"Username", "bob"}, {"Password", "no"}}).Text()).Item;
  EXPECT_FALSE(failedEx.Success);
  EXPECT_EQ(failedEx.ManagedProfilesStr, "");
  EXPECT_EQ(failedEx.UsersProfilesStr, "");

  // Deleting removes the row, the links and the file.
  EXPECT_EQ(FAdmin.Result("DeleteProfileFromGroup", {{"ProfileName", "Docs"}, {"GroupName", "G1"}}), rpc::Value(true));
  EXPECT_EQ(FAdmin.Result("DeleteProfile", {{"ProfileName", "Docs"}}), rpc::Value(true));
  EXPECT_EQ(FAdmin.Result("GetProfileGUID", {{"ProfileName", "Docs"}}), rpc::Value(""));
  EXPECT_EQ(Strings(FAdmin.Result("GroupsProfiles", {{"Groupname", "G2"}})), std::vector<std::string>{});
  EXPECT_EQ(Download(FAdmin, "Docs", 1, 100), "");
}

TEST_F(ManagementE2E, OrdinaryUsersAreRefusedAdministratorFunctions) {
  ASSERT_EQ(FAdmin.Result("AddUser", {{"Details", User("bob", "pw")}}), rpc::Value(""));
  ASSERT_EQ(FAdmin.Result("AddUser", {{"Details", User("eve", "pw", "AllAccess", "Admin")}}), rpc::Value(""));
  ASSERT_EQ(Upload(FAdmin, Profile("Docs"), "data", EUSFirstAndOnlyPart).Result, "");

  const std::vector<std::string> adminOnly = {"AddUser",
                                              "DeleteUser",
                                              "GetUsers",
                                              "ModifyUser",
                                              "AddGroup",
                                              "DeleteGroup",
                                              "ModifyGroup",
                                              "GetGroups",
                                              "AddUserToGroup",
                                              "DeleteUserFromGroup",
                                              "UsersGroups",
                                              "GroupsUsers",
                                              "AddProfileToGroup",
                                              "DeleteProfileFromGroup",
                                              "ProfilesGroups",
                                              "GroupsProfiles",
                                              "AddSecurityProfile",
                                              "DeleteSecurityProfile",
                                              "ModifySecurityProfile",
                                              "GetSecurityProfiles",
                                              "UploadProfile",
                                              "MarkProfileForDeletion",
                                              "DeleteProfile",
                                              "UsersProfiles2",
                                              "Backup",
                                              "AddIP",
                                              "DeleteIP",
                                              "IPCanAccess",
                                              "IPGet",
                                              "AddHostname",
                                              "DeleteHostname",
                                              "HostnameCanAccess",
                                              "HostnameGet",
                                              "GetSessions"};
  // "Admin" with a capital A is no administrator: the role compares exactly.
  for (const char* user : {"bob", "eve"}) {
    RpcClient client = FService.Client();
    LogIn(client, user, "pw");
    for (const auto& name : adminOnly)
      EXPECT_EQ(client.Error(name, {{"Username", "bob"}, {"ProfileName", "Docs"}}), fmt::format(kAdminOnlyFormat, name))
          << user;

    EXPECT_EQ(FromJSON<ProfileArray>(client.Result("GetManagedProfiles").Text()).Count(), 1);
    EXPECT_EQ(Download(client, "Docs", 1, 10), "data");
    EXPECT_EQ(client.Result("GetProfileSize", {{"ProfileName", "Docs"}}), rpc::Value(std::int64_t{4}));
    EXPECT_EQ(client.Result("GetProfileGUID", {{"ProfileName", "Docs"}}).Text().size(), 32u);
    EXPECT_EQ(Strings(client.Result("UsersProfiles")), std::vector<std::string>{});
    EXPECT_EQ(client.Result("MySessionID"), rpc::Value(client.SessionID()));
  }
  // Nothing was changed by the refused calls.
  EXPECT_EQ(FromJSON<UserArray>(FAdmin.Result("GetUsers").Text()).Count(), 3);
  EXPECT_EQ(FromJSON<ProfileArray>(FAdmin.Result("GetManagedProfiles").Text()).Count(), 1);
}

}  // namespace
}  // namespace vlm::test
