// The data folder of the upgrade test: filled through the stores' own calls, then read
// back through them into one text. The folder in tests/service/stores/fixtures/upgrade was
// written by vlm_stores_fixture_writer (upgrade_fixture_writer.cpp) with the stores as
// they were then, together with the text they read back (upgrade.expected.txt); the
// upgrade test opens a copy of it with the stores of today and expects the same text.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "model/fields.h"
#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/audit_store.h"
#include "service/stores/history_store.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/session_store.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"
#include "service/stores/users_store.h"

namespace vlm::test::upgrade {

// The database files of a data folder (the sessions mirror included).
inline const std::vector<std::string>& DatabaseFiles() {
  // Names relative to a data folder: the upgrade test joins them to the old folder and to a fresh
  // one.
  static const std::vector<std::string> files{"users.db",           "history.db",       "status2.db",
                                              "sessions2.db",       "audit.db",         kHostnamesFileName,
                                              kIPAddressesFileName, kUniqueLYNXFileName};
  return files;
}

// One record as "Field=value; ..." in declaration order; times with every digit.
template <class T>
std::string Render(const T& aRecord) {
  std::string text;
  ForEachField(aRecord, [&](const char* aName, const auto& aValue) {
    using F = std::remove_cvref_t<decltype(aValue)>;
    // Strings stand in brackets, so an empty one shows as [] and spaces at its ends stay visible.
    // Seventeen significant digits tell any two different doubles apart, so even the smallest
    // change of a stored time alters the text. Whole numbers, flags and enums all go through long
    // long.
    if (!text.empty()) text += "; ";
    if constexpr (std::is_same_v<F, std::string>)
      text += fmt::format("{}=[{}]", aName, aValue);
    else if constexpr (std::is_same_v<F, double>)
      text += fmt::format("{}={:.17g}", aName, aValue);
    else
      text += fmt::format("{}={}", aName, static_cast<long long>(aValue));
  });
  return text;
}

template <class A>
std::string RenderAll(std::string_view aTitle, const A& aArray) {
  std::vector<std::string> lines;
  // Keeps the order in which the store returned the records, so that order is part of what the
  // upgrade test compares.
  for (const auto& item : aArray.Items()) lines.push_back(Render(item));
  std::string text = fmt::format("== {} ({})\n", aTitle, lines.size());
  for (const auto& line : lines) text += line + "\n";
  return text;
}

inline std::string RenderNames(std::string_view aTitle, const StringsArray& aNames) {
  // Sorted here, so the order in which a store returns names does not matter. The sort goes by
  // bytes: "Bob" comes before "alice".
  std::vector<std::string> names(aNames.Items().begin(), aNames.Items().end());
  std::sort(names.begin(), names.end());
  return fmt::format("== {}: {}\n", aTitle, fmt::join(names, ", "));
}

// The CREATE statements SQLite keeps in a file (tables and indexes), by name.
inline std::string Schema(const std::filesystem::path& aFile) {
  sqlite3* db = nullptr;
  std::string text;
  // Opened read-only, so a missing file is not created. It gives an empty text instead, which the
  // upgrade test refuses for the old files.
  if (sqlite3_open_v2(aFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name;", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // The sql column is NULL for the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY
        // constraints; they are listed as "(none)".
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
        text += fmt::format("{} {}: {}\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), sql ? sql : "(none)");
      }
    }
    sqlite3_finalize(stmt);
  }
  // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
  sqlite3_close_v2(db);
  return text;
}

// Throws at the first store that fails and leaves those already connected to DisconnectAll. The
// sessions are not connected here: Fill and Dump each open a TDBSessions of their own.
inline void ConnectAll() {
  std::string error;
  // The status store comes first, and goes last in DisconnectAll, because the other stores log to
  // it while they run.
  DBStatus::DBConnect(error);
  if (!error.empty()) throw std::runtime_error("status: " + error);
  for (auto* connect : {&DBUsers::DBConnect, &DBHistory::DBConnect, &DBHostnames::DBConnect, &DBIPAddresses::DBConnect,
                        &DBUniqueLYNX::DBConnect, &DBAudit::DBConnect}) {
    connect(error);
    if (!error.empty()) throw std::runtime_error(error);
  }
}

// Reverse order of ConnectAll. The upgrade test calls it in its body and again in TearDown, so it
// must be harmless when the stores are already disconnected.
inline void DisconnectAll() {
  DBAudit::DBDisconnect();
  DBUniqueLYNX::DBDisconnect();
  DBIPAddresses::DBDisconnect();
  DBHostnames::DBDisconnect();
  DBHistory::DBDisconnect();
  DBUsers::DBDisconnect();
  DBStatus::DBDisconnect();
}

// A run report with every field set, told apart by aSeed; aSparse leaves the fields
// that may be stored as NULL empty.
inline HistoryStruct Run(int aSeed, bool aSparse) {
  HistoryStruct run;
  // The number goes up by one per field, so field k of seed s gets s * 100 + k, and a value read
  // back from the wrong column or run shows. For seed 2 the third field gets 203: a text ends in
  // "203 ä", a time is 46000 + 203 / 7 = 46029, a flag is false.
  int n = aSeed * 100;
  ForEachField(run.Item, [&](const char* aName, auto& aValue) {
    using F = std::remove_cvref_t<decltype(aValue)>;
    ++n;
    if constexpr (std::is_same_v<F, std::string>)
      aValue = fmt::format("{} {} ä", aName, n);
    else if constexpr (std::is_same_v<F, double>)
      aValue = 46000.0 + n / 7.0;
    else if constexpr (std::is_same_v<F, bool>)
      aValue = n % 2 == 0;
    else
      aValue = static_cast<F>(n);
  });
  // Set after the loop, which has filled these fields too. Of the seeds 1 to 4 that Fill uses, 1
  // and 3 belong to alice and 2 and 4 to Bob, so a read filtered by user has something to leave
  // out.
  run.Item.LoginUsername = aSeed % 2 ? "alice" : "Bob";
  run.Item.ProfileName = aSeed % 2 ? "Daily" : "weekly";
  // Inside the window the test reads (the last 100 years).
  run.Item.ThreadStartTime = 46000.0 + aSeed;
  // Fill asks for this with the even seeds. The two times get different small values, 0 and 1.0,
  // so the text shows what each reads back as.
  if (aSparse) {
    run.Item.RunAsPartOfGroup.clear();
    run.Item.ErrMsg.clear();
    run.Item.CloudContainer.clear();
    run.Item.ProfileStartTime = 0;
    run.Item.GroupStartTime = 1.0;
  }
  return run;
}

// The rights are letters decoded by the users store itself, so they mean the same here as there.
// In the upgrade test "E" allows exporting profiles but not importing them.
inline SecurityStruct Security(std::string aName, std::string aDescription, std::string_view aRights) {
  SecurityStruct profile;
  profile.Item.ProfileName = std::move(aName);
  profile.Item.Description = std::move(aDescription);
  TDBUsers::DecodeSecurityProfileString(aRights, profile.Item);
  return profile;
}

// A password is given in clear or as its MD5 hash, the other one staying empty. aSecurity names a
// security profile, which Fill adds before the user.
inline UserStruct User(std::string aName, std::string aDescription, std::string aClear, std::string aMD5,
                       std::string aRoles, std::string aSecurity) {
  UserStruct user;
  user.Item.Username = std::move(aName);
  user.Item.Description = std::move(aDescription);
  user.Item.ClearPassword = std::move(aClear);
  user.Item.MD5Password = std::move(aMD5);
  user.Item.Roles = std::move(aRoles);
  user.Item.SecurityProfile = std::move(aSecurity);
  return user;
}

// Describes the profile only; its content goes to UploadProfile as a separate argument.
inline ProfileStruct Profile(std::string aName, int aVersion, bool aImportSchedule, std::string aDescription) {
  ProfileStruct profile;
  profile.Item.ProfileName = std::move(aName);
  profile.Item.ProfileVersion = aVersion;
  profile.Item.ImportSchedule = aImportSchedule;
  profile.Item.ProfileDesc = std::move(aDescription);
  return profile;
}

inline AuditStructRecord Audit(double aTime, std::string aUser, std::string aFunction, std::string aOutcome) {
  // Filled by position, so the values must follow the declaration order of AuditStructRecord.
  // Address and parameters are the same for every entry.
  return AuditStructRecord{
      aTime, std::move(aUser), "10.0.0.7", std::move(aFunction), "{\"Name\":\"x\"}", std::move(aOutcome)};
}

// Raises when a call answers a failure.
inline void Expect(const std::string& aAnswer, std::string_view aCall) {
  // The stores answer an empty text on success and the error message otherwise, so the exception
  // names the call and its reason.
  if (!aAnswer.empty()) throw std::runtime_error(fmt::format("{}: {}", aCall, aAnswer));
}
// A plain const char* answer would pick this overload, since a pointer converts to bool before it
// converts to std::string. Pass std::string or bool only.
inline void Expect(bool aAnswer, std::string_view aCall) {
  if (!aAnswer) throw std::runtime_error(fmt::format("{}: false", aCall));
}

// Fills every store of the (connected) data folder; the sessions through their own store.
inline void Fill() {
  // The order matters from here on: security profiles come before the users that name them, and
  // users, groups and profiles before the links between them. The rights cover a few letters, many
  // letters, "*" and none.
  Expect(TDBUsers2::AddSecurityProfile(Security("Operators", "Run and restore", "PS")), "security Operators");
  Expect(TDBUsers2::AddSecurityProfile(Security("Editors", "", "CDMEIRGL")), "security Editors");
  Expect(TDBUsers2::AddSecurityProfile(Security("Root", "Everything", "*")), "security Root");
  Expect(TDBUsers2::AddSecurityProfile(Security("Nothing", "No rights at all", "")), "security Nothing");

  // The three users differ in their password: alice has one in clear, Bob only a hash, carol none.
  // Bob also names his security profile in another letter case.
  Expect(TDBUsers2::AddUser(User("alice", "Alice Ärger", "secret", "", "admin", "Root")), "user alice");
  Expect(TDBUsers2::AddUser(User("Bob", "", "", "0123456789ABCDEF0123456789ABCDEF", "", "operators")), "user Bob");
  Expect(TDBUsers2::AddUser(User("carol", "No password", "", "", "user", "Editors")), "user carol");
  Expect(TDBUsers2::UserLogin("alice", "192.168.1.20"), "login alice");
  Expect(TDBUsers2::UserLogin("BOB", ""), "login Bob");

  GroupStruct group;
  group.Item = {"Servers", "The file servers"};
  Expect(TDBUsers2::AddGroup(group), "group Servers");
  group.Item = {"Desktops", ""};
  Expect(TDBUsers2::AddGroup(group), "group Desktops");
  group.Item = {"Empty", "No members"};
  Expect(TDBUsers2::AddGroup(group), "group Empty");
  Expect(TDBUsers2::AddUserToGroup("alice", "Servers"), "alice in Servers");
  Expect(TDBUsers2::AddUserToGroup("alice", "Desktops"), "alice in Desktops");
  // Names the group in another letter case than it was added with, so the link must still reach
  // Desktops.
  Expect(TDBUsers2::AddUserToGroup("Bob", "desktops"), "Bob in Desktops");

  ProfileStruct profile = Profile("Daily", 3, true, "Every night");
  // Sent as two parts, of 15 and 14 bytes, so the folder also holds a file that was put together
  // from several calls.
  Expect(TDBUsers2::UploadProfile(profile, "daily part one;", EUSFirstPart), "upload Daily 1");
  Expect(TDBUsers2::UploadProfile(profile, "daily part two", EUSLastPart), "upload Daily 2");
  profile = Profile("weekly", 1, false, "");
  // The explicit length of 14 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "weekly".
  Expect(TDBUsers2::UploadProfile(profile, std::string("weekly\0binary\xff", 14), EUSFirstAndOnlyPart),
         "upload weekly");
  profile = Profile("Retired", 7, false, "To be removed");
  Expect(TDBUsers2::UploadProfile(profile, "old", EUSFirstAndOnlyPart), "upload Retired");
  // Marked but not deleted, so the folder holds a profile in that state; the upgrade test deletes
  // it later.
  Expect(TDBUsers2::MarkProfileForDeletion("Retired", true), "mark Retired");
  Expect(TDBUsers2::AddProfileToGroup("Daily", "Servers"), "Daily in Servers");
  Expect(TDBUsers2::AddProfileToGroup("Daily", "Desktops"), "Daily in Desktops");
  Expect(TDBUsers2::AddProfileToGroup("weekly", "Servers"), "weekly in Servers");

  for (int seed = 1; seed <= 4; ++seed) Expect(TDBHistory2::AddHistory(Run(seed, seed % 2 == 0)), "history");

  // DumpStatus finds these rows by the text "Fixture:", so a message without it would be missing
  // from the expected text.
  Expect(TDBStatus2::AddStatus(ESL_Info, "Fixture: information"), "status info");
  Expect(TDBStatus2::AddStatus("SESSION-1", ESL_Warning, "Fixture: a session's warning"), "status warning");
  Expect(TDBStatus2::AddStatus(ESL_Critical, "Fixture: critical ü"), "status critical");

  Expect(TDBHostnames2::AddHostname("backup01.example.org", true), "hostname allowed");
  Expect(TDBHostnames2::AddHostname("Guest", false), "hostname denied");
  Expect(TDBIPAddresses2::AddIP("10.0.", true), "ip allowed");
  Expect(TDBIPAddresses2::AddIP("10.0.0.66", false), "ip denied");

  // The third value, the user's note, stays empty here and is set for AGENT-2 by its own call. The
  // last one, the access time, is 0 because registering stamps the current time.
  Expect(TDBUniqueLYNX2::AddUniqueID(UniqueLYNXStructRecord{"AGENT-1", "Workstation 1", "", "10.0.0.5", 0}), "agent 1");
  Expect(TDBUniqueLYNX2::AddUniqueID(UniqueLYNXStructRecord{"AGENT-2", "Server", "", "10.0.0.6", 0}), "agent 2");
  Expect(TDBUniqueLYNX2::UpdateUserDescr("AGENT-2", "The file server"), "agent 2 description");

  // Two entries share the time 46001.25, so the text also shows the order in which equal times are
  // read back.
  TDBAudit2::Add(Audit(46001.25, "alice", "AddUser", "OK"));
  TDBAudit2::Add(Audit(46001.25, "alice", "DeleteGroup", "Error: no such group"));
  TDBAudit2::Add(Audit(46002.5, "Bob", "Login", "OK"));
  DBAudit::Instance()->Flush();

  // Connects with true, as the folder has no sessions yet; Dump passes false to read them. The
  // three sessions are one without a user, one with every value set, and one with an empty address
  // and role.
  TDBSessions sessions;
  Expect(sessions.Connect(true), "sessions");
  sessions.AddNewSession("S-ANONYMOUS");
  sessions.AddNewSession("S-ALICE");
  Expect(sessions.UpdateSession("S-ALICE", "alice", "192.168.1.20", "admin"), "session alice");
  sessions.AddNewSession("S-BOB");
  Expect(sessions.UpdateSession("S-BOB", "Bob", "", ""), "session Bob");
}

// What the (connected) stores read from the data folder, the sessions included.
inline std::string Dump() {
  // The text is compared as a whole, so a changed title, order or format here no longer matches
  // the stored text. It also holds values set while filling, such as the access times of the
  // agents, so the folder and its expected text must come from the same run of the writer.
  std::string text;
  text += RenderAll("security profiles", TDBUsers2::GetSecurityProfiles());
  text += RenderAll("users", TDBUsers2::GetUsers());
  // BOB checks the lookup in another letter case, and nobody records the answer for an unknown
  // user. The results are declared inside the loop, so nothing is carried over from the previous
  // name.
  for (const auto* name : {"alice", "BOB", "carol", "nobody"}) {
    std::string md5, roles;
    std::optional<SecurityStruct> security;
    const bool found = TDBUsers2::VerifyUser(name, md5, roles, security);
    text += fmt::format("== verify {}: {} [{}] [{}] {}\n", name, found, md5, roles,
                        security ? Render(security->Item) : "(no security profile)");
  }
  text += RenderAll("groups", TDBUsers2::GetGroups());
  for (const auto* name : {"alice", "Bob", "carol"})
    text += RenderNames(fmt::format("groups of {}", name), TDBUsers2::UsersGroups(name));
  for (const auto* name : {"Servers", "desktops", "Empty"}) {
    text += RenderNames(fmt::format("users of {}", name), TDBUsers2::GroupsUsers(name));
    text += RenderNames(fmt::format("profiles of {}", name), TDBUsers2::GroupsProfiles(name));
  }
  text += RenderAll("managed profiles", TDBUsers2::GetManagedProfiles());
  for (const auto* name : {"Daily", "WEEKLY", "Retired"}) {
    text += RenderNames(fmt::format("groups of profile {}", name), TDBUsers2::ProfilesGroups(name));
    const std::int64_t size = TDBUsers2::GetProfileSize(name);
    std::string content = TDBUsers2::DownloadProfile(name, 1, 1000);
    // Replaces bytes outside printable ASCII, so the content stays readable on one line: the 14
    // bytes of weekly show as "weekly?binary?". The text cannot tell which byte stood at a "?".
    for (auto& c : content)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    text += fmt::format("== file of {}: {} bytes [{}] GUID {}\n", name, size, content, TDBUsers2::GetProfileGUID(name));
  }
  for (const auto* name : {"alice", "Bob", "carol"})
    text += RenderNames(fmt::format("profiles of user {}", name), TDBUsers2::UsersProfiles(name));

  text += RenderAll("history", TDBHistory2::GetHistory(0, 36500, ETL_Days, "", ""));
  // Asks for ALICE although the runs were stored for alice.
  text += RenderAll("history of alice", TDBHistory2::GetHistory(0, 36500, ETL_Days, "ALICE", ""));
  text += RenderAll("history user names", TDBHistory2::GetUserNames());
  text += RenderAll("history profile names", TDBHistory2::GetProfileNames());

  text += RenderAll("hostnames", TDBHostnames2::Get());
  text += RenderAll("ip addresses", TDBIPAddresses2::Get());
  text += RenderAll("agents", TDBUniqueLYNX2::GetUniqueIDs());
  // The range from 0 to a million days takes in all the fixture's entries, which lie between
  // 46001.25 and 46002.5.
  text += RenderAll("audit", TDBAudit2::Get(0.0, 1e6, "", 0));

  TDBSessions sessions;
  Expect(sessions.Connect(false), "sessions");
  text += RenderAll("sessions", sessions.Sessions());
  return text;
}

// The status rows the fixture wrote (the status log also takes what the stores log
// while they run, which differs from run to run).
inline std::string DumpStatus() {
  StatusArray rows = TDBStatus2::Get(0, 36500, ETL_Days, ESL_Debug, ESL_Critical);
  // Copied to a second array, so the count in the heading covers only the fixture's rows.
  StatusArray fixture;
  for (const auto& row : rows.Items())
    if (row.StatusMessage.find("Fixture:") != std::string::npos) fixture.Add(row);
  return RenderAll("status", fixture);
}

inline std::string ReadText(const std::filesystem::path& aFile) {
  // Binary mode leaves line ends as they are, since the text is compared byte by byte. A missing
  // file reads as an empty text, which the upgrade test checks for before comparing.
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vlm::test::upgrade
