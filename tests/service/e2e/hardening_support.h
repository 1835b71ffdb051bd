// Helpers of the tests that attack the real service: hostile parameters, crashes, full
// databases, load. They run the service on loopback only and read its process figures
// from /proc.
#pragma once

#include "tests/support/service_process.h"

#include "model/json.h"
#include "model/wrappers.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vlm::test {

// Options that keep the service on the loopback interface: the agent installer update
// thread asks a loopback port where nothing listens instead of the public update server.
inline ServiceOptions LoopbackOnly(ServiceOptions options = {}) {
  options.settings.emplace_back("LYNXUpdateURL", "https://127.0.0.1:9/velmoralynx-v-check.txt");
  return options;
}

// Keeps AddressSanitizer's quarantine of freed memory small in the services started from
// now on, so that their resident memory shows what they hold rather than what the checker
// keeps back.
inline void LimitSanitizerQuarantine() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current ? current : "";
  if (options.find("quarantine_size_mb") == std::string::npos) {
    if (!options.empty()) options += ':';
    options += "quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
}

inline std::string IPAddressJSON(const std::string& pattern, bool allowed = true) {
  IPAddressStruct ip;
  ip.Item.IPAddress = pattern;
  ip.Item.Allowed = allowed;
  return ToJSON(ip);
}

inline void LoginAs(RpcClient& client, const std::string& user = "admin", const std::string& password = "") {
  const rpc::Value result =
      client.Result(wire::fn::Login, {wire::param::Username(user), wire::param::Password(password)});
  ASSERT_NE(result.Text().find(R"("Success":true)"), std::string::npos) << result.Text();
}

// A run report as a backup client sends it.
inline std::string HistoryJSON(const std::string& profileName, const std::string& computer = "PC-1") {
  HistoryStruct history;
  history.Item.LoginUsername = "admin";
  history.Item.ProfileName = profileName;
  history.Item.ComputerName = computer;
  history.Item.Username = "backup";
  history.Item.ProfileStartTime = 45000.25;
  history.Item.RunResult = 1;
  history.Item.ErrMsg = "none";
  return ToJSON(history);
}

// The answer of UploadProfile for a profile sent as one part.
inline rpc::Reply UploadWhole(RpcClient& client, const std::string& name, const std::string& data) {
  ProfileStruct details;
  details.Item.ProfileName = name;
  details.Item.ProfileVersion = 1;
  return client.Call(wire::fn::UploadProfile, {wire::param::ProfileDetails(ToJSON(details)), wire::param::Data(data),
                                               wire::param::PartStatus(static_cast<int>(EUSFirstAndOnlyPart))});
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline std::int64_t ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

inline int OpenFileCount(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return ec ? -1 : count;
}

// Runs one query on a database file of the service and returns the first column of every
// row; a failure is returned as the only row, prefixed "error: ".
inline std::vector<std::string> QueryColumn(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + (db ? sqlite3_errmsg(db) : "cannot open"));
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) rows.assign(1, std::string("error: ") + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Runs one query on a PostgreSQL database and returns the first column of every row as
// text; a failure is returned as the only row, prefixed "error: ".
inline std::vector<std::string> QueryPostgreSql(const std::string& uri, const std::string& sql) {
  std::vector<std::string> rows;
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    rows.push_back(std::string("error: ") + PQerrorMessage(conn));
    PQfinish(conn);
    return rows;
  }
  PGresult* result = PQexec(conn, sql.c_str());
  if (PQresultStatus(result) == PGRES_TUPLES_OK) {
    for (int row = 0; row < PQntuples(result); ++row) rows.emplace_back(PQgetvalue(result, row, 0));
  } else if (PQresultStatus(result) != PGRES_COMMAND_OK) {
    rows.push_back(std::string("error: ") + PQresultErrorMessage(result));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

// QueryColumn on the store of a service wherever it keeps it: the SQLite file of its data
// folder, or its PostgreSQL schema, where the tables and columns have the same names (in
// lower case, which unquoted names in SQL match). SQL that PostgreSQL words otherwise
// comes as postgreSql.
inline std::vector<std::string> QueryStore(const ServiceProcess& service, const std::string& file,
                                           const std::string& sql, const std::string& postgreSql = {}) {
  const std::string database = service.Database();
  if (database.empty() || database == "sqlite") return QueryColumn(service.DataFolder() / file, sql);
  return QueryPostgreSql(database, postgreSql.empty() ? sql : postgreSql);
}

// The database files of the service's data folder.
inline const std::vector<std::string>& DatabaseFiles() {
  static const std::vector<std::string> files = {"status2.db", "sessions2.db", "ipaddresses.db", "hostnames.db",
                                                 "users.db",   "history.db",   "uniqueLYNX.db",  "audit.db"};
  return files;
}

// Every database of the folder passes SQLite's integrity check.
inline void ExpectDatabasesIntact(const std::filesystem::path& dataFolder) {
  for (const auto& name : DatabaseFiles()) {
    const auto file = dataFolder / name;
    if (!std::filesystem::exists(file)) continue;
    EXPECT_EQ(QueryColumn(file, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"}) << name;
  }
}

}  // namespace vlm::test
