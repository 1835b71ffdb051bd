// "VLMService MIGRATE": a data folder filled through the remote functions of a service on
// SQLite moves into a fresh PostgreSQL schema, and a service started on that schema
// answers the same data; the refusals leave the database as it was and never print the
// password of the connection string. Skipped when PostgreSQL is not installed.
#include "tests/support/pg_cluster.h"
#include "tests/support/service_command.h"

#include "common/datetime.h"
#include "model/json.h"
#include "model/wire_contract.h"
#include "model/wrappers.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fs = std::filesystem;
namespace fn = wire::fn;
namespace P = wire::param;

// Put into the connection strings given to MIGRATE, so that a search of the output finds it
// wherever the command would print it.
constexpr const char* kPassword = "s3cretPW";

ProgramRun Migrate(const ServiceProcess& aService, const std::string& aURI) {
  return RunServiceCommand(aService, {"MIGRATE", aURI});
}

// The URI with a password for its user (the private cluster trusts the user and ignores it).
std::string WithPassword(const std::string& aURI) {
  std::string uri = aURI;
  const std::string user = "postgresql://vlm@";
  if (uri.starts_with(user)) uri.replace(0, user.size(), std::string("postgresql://vlm:") + kPassword + "@");
  return uri;
}

// Runs aSQL on the database of aURI; the first column of the first row, "" when none.
std::string PgValue(const std::string& aURI, const std::string& aSQL) {
  // libpq hands back a connection object even when connecting failed; it carries the error message
  // and still has to be released, so PQfinish runs on both paths.
  PGconn* conn = PQconnectdb(aURI.c_str());
  std::string value;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, aSQL.c_str());
    // The value belongs to the result, so it is copied before PQclear. A NULL reads as "".
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    // Both outcomes are fine because callers also send statements without rows. For several
    // statements in one string, PQexec returns the result of the last.
    EXPECT_TRUE(PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK)
        << aSQL << ": " << PQresultErrorMessage(result);
    PQclear(result);
  } else {
    ADD_FAILURE() << PQerrorMessage(conn);
  }
  PQfinish(conn);
  return value;
}

std::string TablesOf(const std::string& aURI) {
  // string_agg over no rows is NULL, which coalesce turns into "". The schema comes from the
  // connection, so the schemas of other tests do not show, and the sorting makes the list
  // comparable with a literal.
  return PgValue(aURI,
                 "SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '') FROM pg_tables WHERE schemaname "
                 "= current_schema()");
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> FolderContent(const fs::path& aFolder) {
  // Keyed by relative path, so comparing two of these maps reveals added, removed and changed
  // files alike.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(aFolder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), aFolder).string()] = bytes.str();
  }
  return files;
}

// A failed ASSERT leaves only this helper; the calling test goes on with a client that is not
// logged in.
void LogIn(RpcClient& aClient, const std::string& aUser, const std::string& aPassword) {
  const auto login =
      FromJSON<LoginResult>(aClient.Result(fn::Login, {P::Username(aUser), P::Password(aPassword)}).Text());
  ASSERT_TRUE(login.Item.Success) << aUser;
}

// One part of a managed profile's upload; the result's message ("" when it was taken).
std::string Upload(RpcClient& aAdmin, const std::string& aName, const std::string& aData, EUploadStatus aStatus) {
  // Only the name, the data and the part status vary between uploads; the status decides whether
  // the service sees a whole file or the start of one.
  ProfileStruct profile;
  profile.Item.ProfileName = aName;
  profile.Item.ProfileVersion = 3;
  profile.Item.ProfileGUID = "SENT";
  profile.Item.ProfileDesc = "nightly";
  return FromJSON<UploadProfileResult>(
             aAdmin
                 .Result(fn::UploadProfile,
                         {P::ProfileDetails(ToJSON(profile)), P::Data(aData), P::PartStatus(static_cast<int>(aStatus))})
                 .Text())
      .Item.Result;
}

// What a service answers about its data, to be compared before and after the move.
struct TListings {
  std::map<std::string, std::string> Texts;  // listings that nothing changes, by function
  // Kept as rows instead of text because the login on the target changes them: it sets a last
  // login time and adds to the logs, so these need a comparison that allows for it.
  UserArray Users;
  AuditArray Audit;
  StatusArray Status;
  std::string ProfileFile;
};

// Sends the same requests to either service, so differences in the answers come from the data. The
// client must already be logged in as the administrator.
TListings Listings(RpcClient& aAdmin) {
  TListings listings;
  for (const wire::Function& function :
       std::vector<wire::Function>{fn::GetGroups, fn::GetSecurityProfiles, fn::GetManagedProfiles, fn::IPGet,
                                   fn::HostnameGet, fn::GetUniqueLYNX})
    listings.Texts[std::string(function.name)] = aAdmin.Result(function).Text();
  // The window of 3650 days is wide enough that the time passing between the two listings drops no
  // row.
  listings.Texts["GetHistory"] =
      aAdmin
          .Result(fn::GetHistory, {P::Limit(std::int64_t{0}), P::TimeOffSet(std::int64_t{3650}), P::TimeType(ETL_Days)})
          .Text();
  // Asks in lower case for names created as "Bob" and "Keepers", so both databases must treat case
  // alike.
  listings.Texts["UsersGroups"] = aAdmin.Result(fn::UsersGroups, {P::Username("bob")}).Text();
  listings.Texts["GroupsProfiles"] = aAdmin.Result(fn::GroupsProfiles, {P::Groupname("keepers")}).Text();
  listings.Users = FromJSON<UserArray>(aAdmin.Result(fn::GetUsers).Text());
  listings.Audit = FromJSON<AuditArray>(aAdmin
                                            .Result(fn::GetAudit, {AnyKind(P::FromDate, 0), AnyKind(P::ToDate, 0),
                                                                   P::User(""), P::MaxRecords(std::int64_t{0})})
                                            .Text());
  listings.Status = FromJSON<StatusArray>(
      aAdmin
          .Result(fn::GetStatus, {P::Limit(std::int64_t{0}), P::TimeOffSet(std::int64_t{3650}), P::TimeType(ETL_Days),
                                  P::MinLevel(ESL_Debug), P::MaxLevel(ESL_Critical)})
          .Text());
  // The part size of 1048576 bytes is above the 70019 of the test profile, so part 1 is the whole
  // file.
  listings.ProfileFile =
      aAdmin.Result(fn::DownloadProfile, {P::ProfileName("Docs"), P::PartNum(1), P::PartSize(std::int64_t{1 << 20})})
          .ByteArray();
  return listings;
}

TEST(MigrateTest, ADataFolderMovesIntoPostgreSqlAndAServiceThereAnswersTheSameData) {
  TPgCluster* cluster = TPgCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << TPgCluster::UnavailableReason();
  const std::string uri = cluster->FreshSchema("migrate");

  static constexpr char kProfileStart[] = "profile\0with\xff bytes";
  std::string profileBytes(kProfileStart, sizeof kProfileStart - 1);
  profileBytes += std::string(70000, 'p');
  std::string installer(300000, '\0');
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7 % 251);

  ServiceProcess source;
  TListings before;
  {
    auto admin = source.Client();
    LogIn(admin, "admin", "");
    SecurityStruct security;
    security.Item.ProfileName = "Limited";
    security.Item.Description = "runs only";
    security.Item.CanRunProfilesManually = true;
    ASSERT_EQ(admin.Result(fn::AddSecurityProfile, {P::Details(ToJSON(security))}), rpc::Value(""));
    ASSERT_EQ(admin.Result(fn::AddGroup, {P::Details(ToJSON(GroupStruct{{"Keepers", ""}}))}), rpc::Value(""));
    UserStruct bob;
    bob.Item.Username = "Bob";
    bob.Item.ClearPassword = "pw";
    bob.Item.SecurityProfile = "Limited";
    ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(ToJSON(bob))}), rpc::Value(""));
    ASSERT_EQ(admin.Result(fn::AddUserToGroup, {P::Username("bob"), P::Groupname("keepers")}), rpc::Value(""));
    ASSERT_EQ(Upload(admin, "Docs", profileBytes, EUSFirstAndOnlyPart), "");
    // An upload that never ends stays behind.
    ASSERT_EQ(Upload(admin, "Mail", "half", EUSFirstPart), "");
    ASSERT_EQ(admin.Result(fn::AddProfileToGroup, {P::ProfileName("docs"), P::GroupName("Keepers")}), rpc::Value(""));
    for (int i = 0; i < 3; ++i) {
      HistoryStruct run;
      run.Item.ComputerName = "pc-" + std::to_string(i);
      run.Item.ProfileName = "Docs";
      run.Item.ThreadStartTime = NowUTC() - (2 - i) / 3.0;  // in time order, as both databases list them
      run.Item.RunResult = 14 + i;
      ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(ToJSON(run))}), rpc::Value(""));
    }
    ASSERT_EQ(admin.Result(fn::AddIP, {P::IPAddress(ToJSON(IPAddressStruct{{"10.1.2.", true}}))}), rpc::Value(""));
    ASSERT_EQ(admin.Result(fn::AddHostname, {P::Hostname(ToJSON(HostnameStruct{{"office-", false}}))}), rpc::Value(""));
    auto agent = source.Client();
    const auto verified = FromJSON<LoginResult>(
        agent.Result(fn::Verify, {P::Username("bob"), P::Password("pw"), P::UniqueID("agent-1"), P::Description("pc")})
            .Text());
    ASSERT_TRUE(verified.Item.Success);
    ASSERT_EQ(admin.Result(fn::EditUniqueLYNX, {P::UniqueID("agent-1"), P::UserDescription("front desk")}),
              rpc::Value(""));
    auto bobClient = source.Client();
    LogIn(bobClient, "bob", "pw");
    before = Listings(admin);
  }
  ASSERT_EQ(source.Stop(), 0);
  { std::ofstream(source.DataFolder() / "VelmoraLynx_Setup.exe", std::ios::binary) << installer; }
  const auto folderBefore = FolderContent(source.DataFolder());

  const ProgramRun run = Migrate(source, WithPassword(uri));
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_EQ(run.Output.find(kPassword), std::string::npos) << run.Output;
  for (const char* line :
       {"VLMUsers: 2 rows", "VLMHistory: 3 rows", "VLMProfileFiles: 1 row", "VLMAgentInstallerPart: 2 rows",
        "Sessions are not copied", "Uploads of managed profiles that did not end are not copied (1)",
        "Database=<the connection string you gave>"})
    EXPECT_NE(run.Output.find(line), std::string::npos) << line << "\n" << run.Output;
  EXPECT_EQ(FolderContent(source.DataFolder()), folderBefore) << "the data folder is only read";
  // The planner knows the copied rows at once (not only once autovacuum has looked).
  EXPECT_EQ(PgValue(uri,
                    "SELECT count(*) FROM pg_stat_user_tables WHERE schemaname = current_schema() AND relname IN "
                    "('vlmhistory', 'vlmusers') AND coalesce(last_analyze, last_autoanalyze) IS NOT NULL"),
            "2");

  ServiceProcess target({.settings = {{"Database", uri}}});
  auto admin = target.Client();
  LogIn(admin, "admin", "");
  const TListings after = Listings(admin);
  for (const auto& [function, text] : before.Texts) EXPECT_EQ(after.Texts.at(function), text) << function;
  EXPECT_EQ(after.ProfileFile, profileBytes);

  // The administrator's last login is the one just made; everything else is as it was.
  ASSERT_EQ(after.Users.Count(), before.Users.Count());
  for (std::size_t i = 0; i < before.Users.Items().size(); ++i) {
    UserStructRecord expected = before.Users.Items()[i];
    if (expected.Username == "admin") {
      expected.LastLogin = after.Users.Items()[i].LastLogin;
      EXPECT_GT(expected.LastLogin, before.Users.Items()[i].LastLogin);
    }
    EXPECT_EQ(after.Users.Items()[i], expected) << expected.Username;
  }
  // The audit trail and the status log go on from the copied rows.
  const auto& oldAudit = before.Audit.Items();
  ASSERT_FALSE(oldAudit.empty());
  EXPECT_NE(std::search(after.Audit.Items().begin(), after.Audit.Items().end(), oldAudit.begin(), oldAudit.end()),
            after.Audit.Items().end());
  EXPECT_GT(after.Audit.Count(), before.Audit.Count());
  for (const auto& row : before.Status.Items())
    EXPECT_NE(std::find(after.Status.Items().begin(), after.Status.Items().end(), row), after.Status.Items().end())
        << row.StatusMessage;

  // A migrated user logs in with the password kept as its hash; new rows follow the copied
  // ones (the identity numbers continue after the highest copied).
  auto bob = target.Client();
  LogIn(bob, "bob", "pw");
  ASSERT_EQ(admin.Result(fn::AddIP, {P::IPAddress(ToJSON(IPAddressStruct{{"10.9.", true}}))}), rpc::Value(""));
  const auto ips = FromJSON<IPAddressArray>(admin.Result(fn::IPGet).Text());
  ASSERT_FALSE(ips.Items().empty());
  EXPECT_EQ(ips.Items().back().IPAddress, "10.9.");

  // The installer is handed out from the database.
  auto agent = target.Client();
  const rpc::Value part = agent.Result(fn::UploadLYNXInstaller, {P::PartNum(1), P::PartSize(std::int64_t{1 << 20})});
  ASSERT_EQ(part.kind(), rpc::Kind::Record);
  EXPECT_EQ(part.Member("data")->ByteArray(), installer);
}

// Rows a killed service left in the staging table of history.db (see history_store.h) go
// with the others, in the place they take in VLMHistory.
TEST(MigrateTest, RowsAKilledServiceLeftStagedMoveWithTheOthers) {
  TPgCluster* cluster = TPgCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << TPgCluster::UnavailableReason();
  const std::string uri = cluster->FreshSchema("migrate");

  ServiceProcess source({.settings = {{"TestHistoryStaging", "always"}}});
  {
    auto admin = source.Client();
    LogIn(admin, "admin", "");
    for (int i = 0; i < 5; ++i) {
      HistoryStruct run;
      run.Item.ComputerName = "pc-" + std::to_string(i);
      run.Item.ProfileName = "Docs";
      run.Item.ThreadStartTime = NowUTC() - (5 - i) / 10.0;
      ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(ToJSON(run))}), rpc::Value(""));
      // The first two are moved by a listing, the others stay staged.
      if (i == 1) admin.Result(fn::GetUserNames);
    }
  }
  ASSERT_EQ(::kill(source.Pid(), SIGKILL), 0);
  ASSERT_TRUE(source.WaitForExit(std::chrono::minutes(1)).has_value());

  const ProgramRun run = Migrate(source, uri);
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("VLMHistory: 5 rows"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("VLMHistoryRecent"), std::string::npos) << run.Output;

  // The listing of the service on PostgreSQL is the one of the folder started again.
  const rpc::Record window = {P::Limit(std::int64_t{0}), P::TimeOffSet(std::int64_t{1}), P::TimeType(ETL_Days)};
  ServiceProcess target({.settings = {{"Database", uri}}});
  auto onPostgreSql = target.Client();
  LogIn(onPostgreSql, "admin", "");
  const std::string migrated = onPostgreSql.Result(fn::GetHistory, window).Text();
  source.Start();
  auto onSQLite = source.Client();
  LogIn(onSQLite, "admin", "");
  EXPECT_EQ(migrated, onSQLite.Result(fn::GetHistory, window).Text());
  EXPECT_EQ(FromJSON<HistoryArray>(migrated).Count(), 5);
}

TEST(MigrateTest, RefusalsLeaveTheDatabaseAsItWasAndNeverShowThePassword) {
  TPgCluster* cluster = TPgCluster::Shared();
  if (cluster == nullptr) GTEST_SKIP() << TPgCluster::UnavailableReason();

  // Started and left running for the first refusal.
  ServiceProcess service;
  const std::string fresh = cluster->FreshSchema("migrate");
  const ProgramRun whileRunning = Migrate(service, WithPassword(fresh));
  EXPECT_EQ(whileRunning.Status, 1);
  EXPECT_NE(whileRunning.Output.find("the service is running"), std::string::npos) << whileRunning.Output;
  EXPECT_EQ(whileRunning.Output.find(kPassword), std::string::npos) << whileRunning.Output;
  // Not even empty tables may remain after the refusal.
  EXPECT_EQ(TablesOf(fresh), "");
  // Has to come before the cases below, or each would be refused for the running service instead
  // of its own reason.
  ASSERT_EQ(service.Stop(), 0);

  const std::string occupied = cluster->FreshSchema("migrate");
  // A single row is enough for the schema to count as holding data. PostgreSQL folds unquoted
  // names to lower case, so a table written as VLMUsers is this one.
  PgValue(occupied, "CREATE TABLE vlmusers (username TEXT); INSERT INTO vlmusers VALUES ('someone')");
  // A table of the data folder that no store makes on PostgreSQL: the copy fails after
  // the stores have made their tables, and all of it is rolled back.
  const std::string rolledBack = cluster->FreshSchema("migrate");
  // Run just before the last case, because the extra table stays in users.db; the other cases see
  // the folder without it.
  const auto addForeignTable = [&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((service.DataFolder() / "users.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE Leftover (x INTEGER); INSERT INTO Leftover VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  };

  struct TCase {
    const char* name;
    std::string uri;
    std::string expected;  // in the output
    std::string tables;    // of the target afterwards
  };
  // The case "copy fails" must stay last, since it alters the data folder. The second URI points
  // at a free loopback port, so there is no server to answer it.
  const std::vector<TCase> cases = {
      {"not PostgreSQL", std::string("mysql://vlm:") + kPassword + "@127.0.0.1/vlm",
       "MIGRATE needs a PostgreSQL connection URI (postgresql://...)", ""},
      {"unreachable",
       std::string("postgresql://vlm:") + kPassword + "@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/vlm",
       "Cannot connect to the PostgreSQL database", ""},
      {"holds data", WithPassword(occupied), "the table vlmusers has rows", "vlmusers"},
      {"copy fails", WithPassword(rolledBack), "the table Leftover has no place", ""},
  };
  for (const TCase& c : cases) {
    if (std::string(c.name) == "copy fails") addForeignTable();
    const ProgramRun run = Migrate(service, c.uri);
    EXPECT_EQ(run.Status, 1) << c.name << "\n" << run.Output;
    EXPECT_NE(run.Output.find(c.expected), std::string::npos) << c.name << "\n" << run.Output;
    EXPECT_EQ(run.Output.find(kPassword), std::string::npos) << c.name << "\n" << run.Output;
    // Only a URI that selects a schema through search_path has a target to inspect; the first two
    // cases reach no database, so their table list is not consulted.
    if (c.uri.starts_with("postgresql://vlm:") && c.uri.find("search_path") != std::string::npos) {
      EXPECT_EQ(TablesOf(c.uri), c.tables) << c.name;
    }
  }
  // The row that was there before is still the only one, so the refused run added none to it.
  EXPECT_EQ(PgValue(occupied, "SELECT string_agg(username, ',') FROM vlmusers"), "someone");
}

}  // namespace
}  // namespace vlm::test
