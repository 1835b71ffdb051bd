// Logging in to the real service: the built-in administrator of a fresh data folder,
// passwords, the session cap from the settings file, the IP-address and host-name lists
// applied to the caller's real address (127.0.0.1 and ::1), logout and the session
// functions.
#include "tests/support/service_process.h"

#include "model/errors.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

LoginResultRecord Login(RpcClient& aClient, const std::string& aUser, const std::string& aPassword) {
  return FromJSON<LoginResult>(aClient.Result(fn::Login, {P::Username(aUser), P::Password(aPassword)}).Text()).Item;
}

// The name the system's resolver gives the address, as the service sees it.
std::string ReverseName(const std::string& aAddress) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, aAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, aAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return {};
  }
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return {};
  return host;
}

// The session tag of the message "[<tag>] <aRest>" ("" when there is none): log lines
// name a session by a short tag, never by its identifier.
std::string TagOf(const std::vector<std::string>& aTexts, const std::string& aRest) {
  for (const auto& text : aTexts) {
    const auto close = text.find("] ");
    if (text.starts_with('[') && close != std::string::npos && text.substr(close + 2) == aRest)
      return text.substr(1, close - 1);
  }
  return {};
}

bool Contains(const std::vector<std::string>& aTexts, const std::string& aText) {
  return std::find(aTexts.begin(), aTexts.end(), aText) != aTexts.end();
}

std::string NewUser(const std::string& aName, const std::string& aPassword, const std::string& aRoles = "") {
  UserStruct user;
  user.Item.Username = aName;
  user.Item.ClearPassword = aPassword;
  user.Item.Roles = aRoles;
  user.Item.SecurityProfile = "AllAccess";
  return ToJSON(user);
}

TEST(LoginE2E, FreshDataFolderAdministratorAndSessions) {
  ServiceProcess service;
  RpcClient admin = service.Client();

  // Before a login only the no-login functions answer.
  EXPECT_EQ(admin.Error(fn::GetUsers), kNotLoggedInMessage);
  EXPECT_EQ(admin.Error(fn::MySessionID), kNotLoggedInMessage);
  const auto version = FromJSON<VersionResult>(admin.Result(fn::Version).Text()).Item;
  EXPECT_EQ(version, (VersionRecord{VLM_VERSION_MAJOR, VLM_VERSION_MINOR, VLM_VERSION_RELEASE, VLM_VERSION_BUILD}));

  EXPECT_EQ(Login(admin, "admin", "secret"), LoginResultRecord{});
  EXPECT_EQ(admin.Error(fn::GetUsers), kNotLoggedInMessage);
  const LoginResultRecord result = Login(admin, "admin", "");
  EXPECT_TRUE(result.Success);
  EXPECT_TRUE(result.IsAdmin);
  EXPECT_EQ(result.Security.ProfileName, "AllAccess");
  EXPECT_TRUE(result.Security.AllAccess);
  EXPECT_FALSE(result.Security.CanCreateProfiles);

  const UserArray users = FromJSON<UserArray>(admin.Result(fn::GetUsers).Text());
  ASSERT_EQ(users.Count(), 1);
  EXPECT_EQ(users[0].Username, "admin");
  EXPECT_EQ(users[0].Roles, "admin");
  EXPECT_EQ(users[0].SecurityProfile, "AllAccess");
  EXPECT_EQ(users[0].MD5Password, "");
  EXPECT_EQ(users[0].LastAddress, "127.0.0.1");
  const SecurityArray profiles = FromJSON<SecurityArray>(admin.Result(fn::GetSecurityProfiles).Text());
  ASSERT_EQ(profiles.Count(), 1);
  EXPECT_EQ(profiles[0].Description, "Built-in all access security profile");
  EXPECT_TRUE(profiles[0].AllAccess);

  // The session functions.
  EXPECT_EQ(admin.Result(fn::MySessionID), rpc::Value(admin.SessionID()));
  RpcClient idle = service.Client();
  EXPECT_EQ(idle.Result(fn::Version).kind(), rpc::Kind::Text);  // opens a session without a user
  const SessionArray sessions = FromJSON<SessionArray>(admin.Result(fn::GetSessions).Text());
  ASSERT_EQ(sessions.Count(), 2);
  for (const auto& row : sessions) {
    if (row.SessionID == admin.SessionID())
      EXPECT_EQ(row, (SessionStructRecord{admin.SessionID(), "admin", "127.0.0.1", "admin"}));
    else
      EXPECT_EQ(row, (SessionStructRecord{idle.SessionID(), "", "", ""}));
  }

  // A password set by the administrator is needed from then on; the empty one fails.
  UserStruct changed;
  changed.Item = users[0];
  changed.Item.ClearPassword = "n3w-pass";
  ASSERT_EQ(admin.Result(fn::ModifyUser, {P::NewDetails(ToJSON(changed))}), rpc::Value(""));
  RpcClient second = service.Client();
  EXPECT_FALSE(Login(second, "admin", "").Success);
  EXPECT_TRUE(Login(second, "admin", "n3w-pass").Success);

  // Logout ends the user's session; a second logout finds nobody.
  const std::string before = admin.SessionID();
  EXPECT_EQ(admin.Result(fn::Logout), rpc::Value(true));
  EXPECT_EQ(admin.Error(fn::GetUsers), kNotLoggedInMessage);
  EXPECT_NE(admin.SessionID(), before);
  EXPECT_EQ(admin.Result(fn::Logout), rpc::Value(false));
  const auto messages = StatusMessages(second);
  const std::string tag = TagOf(messages, "Logout [127.0.0.1] using username [admin]");
  EXPECT_EQ(tag.size(), 8u);
  EXPECT_EQ(TagOf(messages, fmt::format("Failed login attempt from IP address [127.0.0.1][{}] using username [admin]",
                                        ReverseName("127.0.0.1"))),
            tag);
  for (const auto& message : messages) EXPECT_EQ(message.find(before), std::string::npos) << message;
  const SessionArray after = FromJSON<SessionArray>(second.Result(fn::GetSessions).Text());
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto& row) { return row.SessionID == before; }));
}

TEST(LoginE2E, SessionCapFromTheSettings) {
  ServiceProcess service({.settings = {{"MaxSessions", "1"}}});
  RpcClient admin = service.Client();
  ASSERT_TRUE(Login(admin, "admin", "").Success);
  ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(NewUser("bob", "pw"))}), rpc::Value(""));

  RpcClient bob1 = service.Client(), bob2 = service.Client(), admin2 = service.Client();
  // One session is logged in, not more than the cap of 1: bob gets in ...
  EXPECT_TRUE(Login(bob1, "bob", "pw").Success);
  // ... and now two are, more than the cap: ordinary users are held back.
  EXPECT_EQ(bob2.Error(fn::Login, {P::Username("bob"), P::Password("pw")}), kMaxSessionsMessage);
  EXPECT_EQ(bob2.Error(fn::GetManagedProfiles), kNotLoggedInMessage);
  // Administrators are not held back by the cap.
  EXPECT_TRUE(Login(admin2, "admin", "").Success);

  EXPECT_FALSE(TagOf(StatusMessages(admin), "Maximum number of sessions (1) already reached.").empty());

  ASSERT_EQ(admin2.Result(fn::Logout), rpc::Value(true));
  ASSERT_EQ(bob1.Result(fn::Logout), rpc::Value(true));
  EXPECT_TRUE(Login(bob2, "bob", "pw").Success);
}

TEST(LoginE2E, AccessListsDecideFromTheCallersAddress) {
  ServiceProcess service;
  RpcClient admin = service.Client();
  ASSERT_TRUE(Login(admin, "admin", "").Success);
  const std::string v4Name = ReverseName("127.0.0.1");
  const std::string v6Name = ReverseName("::1");

  const auto AddIP = [&](const std::string& aPattern, bool aAllowed) {
    IPAddressStruct ip;
    ip.Item = {aPattern, aAllowed};
    return admin.Result(fn::AddIP, {P::IPAddress(ToJSON(ip))});
  };
  const auto AddHostname = [&](const std::string& aPattern, bool aAllowed) {
    HostnameStruct host;
    host.Item = {aPattern, aAllowed};
    return admin.Result(fn::AddHostname, {P::Hostname(ToJSON(host))});
  };
  const auto LoginFrom = [&](const std::string& aAddress) {
    RpcClient client(aAddress, service.Port());
    return Login(client, "admin", "").Success;
  };

  // The default lists admit every caller: the empty host-name list admits.
  EXPECT_EQ(FromJSON<IPAddressArray>(admin.Result(fn::IPGet).Text()).Items(),
            (std::vector<IPAddressStructRecord>{{"127.0.0.1", true}}));
  EXPECT_EQ(admin.Result(fn::HostnameGet), rpc::Value(R"({"FItems":[]})"));
  EXPECT_TRUE(LoginFrom("127.0.0.1"));
  EXPECT_TRUE(LoginFrom("::1"));

  // Only 10. by address and office- by name: the loopback callers are refused unless
  // their address has no name.
  EXPECT_EQ(AddIP("10.", true), rpc::Value(""));
  EXPECT_EQ(admin.Result(fn::DeleteIP, {P::IPAddress("127.0.0.1")}), rpc::Value(nullptr));
  EXPECT_EQ(AddHostname("office-", true), rpc::Value(""));
  EXPECT_EQ(LoginFrom("127.0.0.1"), v4Name.empty());
  EXPECT_EQ(LoginFrom("::1"), v6Name.empty());
  if (!v4Name.empty()) {
    EXPECT_TRUE(
        Contains(StatusMessages(admin),
                 fmt::format("Login attempt from banned hostname or IP address [{}][127.0.0.1] using username [admin]",
                             v4Name)));
    // The name admits ...
    EXPECT_EQ(AddHostname(v4Name.substr(0, 2), true), rpc::Value(""));
    EXPECT_TRUE(LoginFrom("127.0.0.1"));
    // ... unless a deny pattern of the name list also matches.
    EXPECT_EQ(AddHostname(v4Name, false), rpc::Value(""));
    EXPECT_FALSE(LoginFrom("127.0.0.1"));
  }
  // The address admits whatever the name list says.
  EXPECT_EQ(AddIP("127.0.", true), rpc::Value(""));
  EXPECT_EQ(AddIP("::", true), rpc::Value(""));
  EXPECT_TRUE(LoginFrom("127.0.0.1"));
  EXPECT_TRUE(LoginFrom("::1"));
  // A deny pattern of the address list leaves the decision to the name list, which
  // admits an address without a name.
  EXPECT_EQ(AddIP("::1", false), rpc::Value(""));
  if (v6Name.empty()) {
    EXPECT_TRUE(LoginFrom("::1"));
  }

  // The test functions apply one list's rule to the text given.
  struct Probe {
    wire::Function function;
    P::TextParam param;
    const char* text;
    bool admitted;
  };
  const std::vector<Probe> probes = {
      {fn::IPCanAccess, P::IPAddress, "", true},           {fn::IPCanAccess, P::IPAddress, "10.9.9.9", true},
      {fn::IPCanAccess, P::IPAddress, "::1", false},       {fn::IPCanAccess, P::IPAddress, "192.168.1.1", false},
      {fn::HostnameCanAccess, P::Hostname, "", true},      {fn::HostnameCanAccess, P::Hostname, "OFFICE-7", true},
      {fn::HostnameCanAccess, P::Hostname, "home", false},
  };
  for (const auto& p : probes)
    EXPECT_EQ(admin.Result(p.function, {p.param(p.text)}), rpc::Value(p.admitted)) << p.function.name << " " << p.text;

  // Messages of the add functions, and a bad record.
  EXPECT_EQ(AddIP("10.", false), rpc::Value("Duplicate IP address: 10."));
  EXPECT_EQ(AddIP("", true), rpc::Value("The IPAddress cannot be blank."));
  EXPECT_EQ(AddHostname("Office-", false), rpc::Value("Duplicate hostname: Office-"));
  EXPECT_EQ(AddHostname("", true), rpc::Value("The Hostname cannot be blank."));
  EXPECT_EQ(admin.Error(fn::AddIP, {P::IPAddress("10.1.1.1")}), "Invalid object");
  EXPECT_EQ(admin.Error(fn::AddHostname, {P::Hostname(R"({"Item":{"Hostname":"x"}})")}), "Invalid object");
}

}  // namespace
}  // namespace vlm::test
