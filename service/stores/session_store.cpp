#include "service/stores/session_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/hash.h"
#include "model/errors.h"
#include "model/records.h"
#include "service/log/debug_log.h"
#include "service/stores/described_rows.h"
#include "service/stores/status_store.h"

namespace vlm {
namespace {

// Empty texts are kept as NULL.
const TDescribedTable<SessionStructRecord>& SessionsTable() {
  static const TDescribedTable<SessionStructRecord> table{"VLMSessions2",
                                                          {
                                                              {"ID", "TEXT PRIMARY KEY NOT NULL", "SessionID"},
                                                              {"Username", "TEXT", {}, true},
                                                              {"IPAddress", "TEXT", {}, true},
                                                              {"Roles", "TEXT", {}, true},
                                                          }};
  return table;
}

const std::string& InsertSQL() {
  static const std::string sql = SessionsTable().InsertSQL();
  return sql;
}

const std::string& SelectSQL() {
  static const std::string sql = SessionsTable().SelectSQL();
  return sql;
}

const std::string& UpdateLoginSQL() {
  static const std::string sql = SessionsTable().UpdateSQL({"Username", "IPAddress", "Roles"}, "ID=?");
  return sql;
}

constexpr const char* kDeleteOne = "DELETE FROM VLMSessions2 WHERE ID=?;";
constexpr const char* kDeleteAll = "DELETE FROM VLMSessions2;";

// PostgreSQL: the database's clock in milliseconds, the same for every node.
#define VLM_DB_NOW_MS "(extract(epoch from clock_timestamp()) * 1000)::bigint"
constexpr const char* kAddLastCallColumn = "ALTER TABLE VLMSessions2 ADD COLUMN LastCall BIGINT NOT NULL DEFAULT 0";
constexpr const char* kInsertShared = "INSERT INTO VLMSessions2 (ID, LastCall) VALUES (?, " VLM_DB_NOW_MS ")";
constexpr const char* kSelectShared =
    "SELECT ID, Username, IPAddress, Roles, " VLM_DB_NOW_MS " - LastCall FROM VLMSessions2 WHERE ID = ?";
constexpr const char* kSelectInOrder = "SELECT ID, Username, IPAddress, Roles FROM VLMSessions2 ORDER BY rowid";
constexpr const char* kCountAll = "SELECT count(*) FROM VLMSessions2";
constexpr const char* kCountWithUser =
    "SELECT count(*) FROM VLMSessions2 WHERE Username IS NOT NULL AND Username <> ''";
constexpr const char* kRecordCalls = "UPDATE VLMSessions2 SET LastCall = " VLM_DB_NOW_MS " WHERE ID = ANY(?::text[])";
constexpr const char* kDeleteStale = "DELETE FROM VLMSessions2 WHERE LastCall < " VLM_DB_NOW_MS " - ?";
constexpr const char* kSelectKept = "SELECT ID FROM VLMSessions2 WHERE ID = ANY(?::text[])";
#undef VLM_DB_NOW_MS

// The identifiers as one array value of PostgreSQL ({"a","b"}).
std::string ArrayValue(const std::vector<std::string>& aIds) {
  std::string text = "{";
  for (const auto& id : aIds) {
    if (text.size() > 1) text += ',';
    text += '"';
    for (char c : id) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text + "}";
}

void InsertRow(TDBBase& aStore, const SessionStructRecord& aRow) {
  aStore.Execute(InsertSQL(), SessionsTable().Values(aRow));
}

void LogDuplicate(std::string_view aSessionID) {
  LogServerStatus(ESL_Error,
                  fmt::format("{}: Duplicate session: {}", "TDBSessions.AddSession", SecretLogTag(aSessionID)));
}

void LogMissing(std::string_view aSessionID, std::string_view aUsername) {
  LogServerStatus(ESL_Error, fmt::format("TDBSessions.UpdateSession: Session details cannot be updated because session "
                                         "does not exist: {} ({})",
                                         SecretLogTag(aSessionID), aUsername));
}

}  // namespace

// The file is emptied at every start, so its writes need not survive a crash.
TDBSessions::TDBSessions() : TDBBase("sessions2.db", EDBDurability::Volatile) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Create");
  AllowPostgreSQL();
}

std::string TDBSessions::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Connect");
  auto lock = Lock();
  ClearRows();
  FMirrored = true;
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  if (IsPostgreSQL()) {
    // Shared with the other nodes: kept as it is.
    try {
      UpgradePostgreSqlSchema({[&] {
        Execute(SessionsTable().CreateSQL(EDBBackend::PostgreSQL), {}, false);
        Execute(kAddLastCallColumn, {}, false);
      }});
    } catch (const std::exception& e) {
      LogFailure("TDBSessions.Connect", e);
      return e.what();
    }
    return {};
  }
  try {
    if (aCreateTables || FCreateTables) {
      try {
        Execute("DROP TABLE IF EXISTS VLMSessions2", {}, false);
        Execute(SessionsTable().CreateSQL(), {}, false);
      } catch (const std::exception& e) {
        // A full disk must not keep the server from starting: the sessions live in
        // memory until the file can take them.
        if (!IsDBFailure(e, SQLITE_FULL)) throw;
        MirrorFailed("TDBSessions.Connect", e);
      }
    } else {
      Query(SelectSQL(), {}, [&](const TStatement& row) {
        FRows.push_back(SessionsTable().Read(row));
        FIndex.emplace(FRows.back().SessionID, std::prev(FRows.end()));
      });
    }
  } catch (const std::exception& e) {
    ClearRows();
    return e.what();
  }
  return {};
}

void TDBSessions::SetMirrorRetryInterval(std::chrono::milliseconds aInterval) {
  auto lock = Lock();
  FMirrorRetryInterval = aInterval;
}

bool TDBSessions::Mirrored() {
  auto lock = Lock();
  return FMirrored;
}

void TDBSessions::ClearRows() {
  FRows.clear();
  FIndex.clear();
}

void TDBSessions::MirrorFailed(std::string_view aOperation, const std::exception& aFailure) {
  FNextMirrorTry = std::chrono::steady_clock::now() + FMirrorRetryInterval;
  if (!std::exchange(FMirrored, false)) return;
  LogServerStatus(ESL_Error,
                  fmt::format("{}: the sessions database cannot be written ({}); sessions are kept in memory until "
                              "it can be written again",
                              aOperation, aFailure.what()));
}

void TDBSessions::WriteWholeTable() {
  Transaction([&] {
    Execute(SessionsTable().CreateSQL(), {}, false);
    Execute(kDeleteAll);
    for (const auto& row : FRows) InsertRow(*this, row);
  });
}

void TDBSessions::Mirror(std::string_view aOperation, const std::function<void()>& aWrite) {
  if (FMirrored) {
    try {
      aWrite();
    } catch (const std::exception& e) {
      MirrorFailed(aOperation, e);
    }
    return;
  }
  if (std::chrono::steady_clock::now() < FNextMirrorTry) return;
  try {
    WriteWholeTable();
    FMirrored = true;
    LogServerStatus(ESL_Info, fmt::format("{}: the sessions database is written again", aOperation));
  } catch (const std::exception&) {
    // Still failing: noted once when the mirror went off.
    FNextMirrorTry = std::chrono::steady_clock::now() + FMirrorRetryInterval;
  }
}

void TDBSessions::AddNewSession(std::string_view aSessionID) {
  WriteDebugPair(ESL_Debug, "TDBSessions.AddNewSession", SecretLogTag(aSessionID));
  auto lock = Lock();
  if (IsPostgreSQL()) {
    try {
      Execute(kInsertShared, {aSessionID});
    } catch (const std::exception& e) {
      if (!IsDBFailure(e, SQLITE_CONSTRAINT)) throw;
      LogDuplicate(aSessionID);
    }
    return;
  }
  if (FIndex.contains(std::string(aSessionID))) return LogDuplicate(aSessionID);
  FRows.push_back({std::string(aSessionID), {}, {}, {}});
  FIndex.emplace(FRows.back().SessionID, std::prev(FRows.end()));
  Mirror("TDBSessions.AddSession", [&] { InsertRow(*this, FRows.back()); });
}

bool TDBSessions::UpdateSession(std::string_view aSessionID, std::string_view aUsername, std::string_view aIPAddress,
                                std::string_view aRoles) {
  WriteDebugTriple(ESL_Debug, "TDBSessions.UpdateSession", SecretLogTag(aSessionID), aUsername);
  auto lock = Lock();
  if (IsPostgreSQL()) {
    const SessionStructRecord row{std::string(aSessionID), std::string(aUsername), std::string(aIPAddress),
                                  std::string(aRoles)};
    if (Execute(UpdateLoginSQL(), SessionsTable().Values(row, {"Username", "IPAddress", "Roles", "ID"})) > 0)
      return true;
    LogMissing(aSessionID, aUsername);
    return false;
  }
  const auto it = FIndex.find(std::string(aSessionID));
  if (it == FIndex.end()) {
    LogMissing(aSessionID, aUsername);
    return false;
  }
  SessionStructRecord& row = *it->second;
  row.Username = aUsername;
  row.IPAddress = aIPAddress;
  row.Roles = aRoles;
  Mirror("TDBSessions.UpdateSession", [&] {
    Execute(UpdateLoginSQL(), SessionsTable().Values(row, {"Username", "IPAddress", "Roles", "ID"}));
  });
  return true;
}

void TDBSessions::DeleteSession(std::string_view aSessionID) {
  WriteDebugPair(ESL_Debug, "TDBSessions.DeleteSession", SecretLogTag(aSessionID));
  auto lock = Lock();
  if (IsPostgreSQL()) {
    Execute(kDeleteOne, {aSessionID});
    return;
  }
  const auto it = FIndex.find(std::string(aSessionID));
  if (it == FIndex.end()) return;
  FRows.erase(it->second);
  FIndex.erase(it);
  Mirror("TDBSessions.DeleteSession", [&] { Execute(kDeleteOne, {aSessionID}); });
}

void TDBSessions::DeleteAllSessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.DeleteAllSessions");
  auto lock = Lock();
  if (IsPostgreSQL()) {
    Execute(kDeleteAll);
    return;
  }
  ClearRows();
  Mirror("TDBSessions.DeleteAllSessions", [&] { Execute(kDeleteAll); });
}

int TDBSessions::Count() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Count");
  auto lock = Lock();
  if (IsPostgreSQL()) return static_cast<int>(QueryInt64(kCountAll));
  return static_cast<int>(FRows.size());
}

int TDBSessions::CountWithUser() {
  WriteDebugLine(ESL_Debug, "TDBSessions.CountWithUser");
  auto lock = Lock();
  if (IsPostgreSQL()) return static_cast<int>(QueryInt64(kCountWithUser));
  return static_cast<int>(std::ranges::count_if(FRows, [](const auto& row) { return !row.Username.empty(); }));
}

SessionArray TDBSessions::Sessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Sessions");
  auto lock = Lock();
  SessionArray result;
  if (IsPostgreSQL()) {
    Query(kSelectInOrder, {}, [&](const TStatement& row) { result.Add(SessionsTable().Read(row)); });
    return result;
  }
  for (const auto& row : FRows) result.Add(row);
  return result;
}

std::optional<TDBSessions::TSharedSession> TDBSessions::FindShared(std::string_view aSessionID) {
  std::optional<TSharedSession> found;
  Query(kSelectShared, {aSessionID}, [&](const TStatement& row) {
    found = TSharedSession{SessionsTable().Read(row), std::chrono::milliseconds(row.ColumnInt64(4))};
  });
  return found;
}

std::vector<std::string> TDBSessions::Confirm(const std::vector<std::string>& aHeld,
                                              const std::vector<std::string>& aUsed,
                                              std::chrono::milliseconds aStaleAfter) {
  auto lock = Lock();
  if (!aUsed.empty()) Execute(kRecordCalls, {ArrayValue(aUsed)});
  Execute(kDeleteStale, {TDBValue(static_cast<long long>(aStaleAfter.count()))});
  std::unordered_set<std::string> kept;
  if (!aHeld.empty())
    Query(kSelectKept, {ArrayValue(aHeld)}, [&](const TStatement& row) { kept.insert(row.ColumnText(0)); });
  std::vector<std::string> ended;
  for (const auto& id : aHeld)
    if (!kept.contains(id)) ended.push_back(id);
  return ended;
}

}  // namespace vlm
