/*
 * Keeps the login sessions in one of two ways, chosen when the store connects. On PostgreSQL each
 * operation runs its SQL at once under the store's lock, on a table shared by several nodes.
 * Otherwise FRows, FIndex and FWithUser hold the sessions in memory under FRowsLock and answer the
 * reads, while each change passes through Mirror and HandToFile to a group commit whose result
 * arrives in Written. When the file cannot be written, the sessions go on in memory, and a later
 * change writes the whole table again. Connect comes first, as it empties or loads the memory.
 */
#include "service/stores/session_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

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
  // Built once, at first use. The hand-written kSelectShared and kSelectInOrder list these four
  // columns in this order, because their rows go through the same Read.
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
// Rows that exist before the column is added get 0, which counts as a last call long ago: unless a
// call is recorded for them first, the next kDeleteStale removes them.
constexpr const char* kAddLastCallColumn = "ALTER TABLE VLMSessions2 ADD COLUMN LastCall BIGINT NOT NULL DEFAULT 0";
constexpr const char* kInsertShared = "INSERT INTO VLMSessions2 (ID, LastCall) VALUES (?, " VLM_DB_NOW_MS ")";
// The age is computed by the database from its own clock, so differences between the clocks of the
// nodes do not matter.
constexpr const char* kSelectShared =
    "SELECT ID, Username, IPAddress, Roles, " VLM_DB_NOW_MS " - LastCall FROM VLMSessions2 WHERE ID = ?";
constexpr const char* kSelectInOrder = "SELECT ID, Username, IPAddress, Roles FROM VLMSessions2 ORDER BY rowid";
constexpr const char* kCountAll = "SELECT count(*) FROM VLMSessions2";
// Counts what FWithUser counts in memory: sessions whose user name is neither missing nor empty.
constexpr const char* kCountWithUser =
    "SELECT count(*) FROM VLMSessions2 WHERE Username IS NOT NULL AND Username <> ''";
// One array parameter takes any number of identifiers, so the statement text stays the same for
// every call.
constexpr const char* kRecordCalls = "UPDATE VLMSessions2 SET LastCall = " VLM_DB_NOW_MS " WHERE ID = ANY(?::text[])";
// With the clock at 100000 and a limit of 60000, rows below 40000 go and one at exactly 40000
// stays.
constexpr const char* kDeleteStale = "DELETE FROM VLMSessions2 WHERE LastCall < " VLM_DB_NOW_MS " - ?";
constexpr const char* kSelectKept = "SELECT ID FROM VLMSessions2 WHERE ID = ANY(?::text[])";
#undef VLM_DB_NOW_MS

// The identifiers as one array value of PostgreSQL ({"a","b"}).
std::string ArrayValue(const std::vector<std::string>& aIds) {
  // An identifier a"b becomes {"a\"b"}; an empty list becomes {}, which matches no row.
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

// Writes handed over earlier use this object and report to Written, so group commits are stopped
// while the members still exist.
TDBSessions::~TDBSessions() { StopGroupCommits(); }

std::string TDBSessions::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Connect");
  {
    // The file a change was handed to is the one it is written to.
    std::unique_lock rows(FRowsLock);
    WaitForFile(rows);
  }
  // Taken only after the wait above, because the pending writes execute on this same store and
  // FToFile falls only when they are done.
  auto lock = Lock();
  std::lock_guard rows(FRowsLock);
  ClearRows();
  FMirrored = true;
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  if (IsPostgreSQL()) {
    // Shared with the other nodes: kept as it is.
    try {
      UpgradePostgreSqlSchema({[&] {
        Execute(SessionsTable().CreateSQL(EDBBackend::PostgreSQL), {}, false);
        // LastCall is not part of SessionsTable(), which the SQLite file shares, so it is added by
        // a statement of its own.
        Execute(kAddLastCallColumn, {}, false);
      }});
    } catch (const std::exception& e) {
      LogFailure("TDBSessions.Connect", e);
      return e.what();
    }
    return {};
  }
  try {
    // Creating drops the old table and starts without sessions; otherwise the rows of the file are
    // loaded into memory.
    if (aCreateTables || FCreateTables) {
      try {
        Execute("DROP TABLE IF EXISTS VLMSessions2", {}, false);
        Execute(SessionsTable().CreateSQL(), {}, false);
      } catch (const std::exception& e) {
        // A full disk must not keep the server from starting: the sessions live in
        // memory until the file can take them.
        if (!IsDBFailure(e, SQLITE_FULL)) throw;
        // Connect still succeeds after this. The table may now be missing from the file, which is
        // why WriteWholeTable creates it again; any other failure goes to the outer catch and is
        // returned.
        const std::string line = MirrorFailed("TDBSessions.Connect", e);
        if (!line.empty()) LogServerStatus(ESL_Error, line);
      }
    } else {
      Query(SelectSQL(), {}, [&](const TStatement& row) {
        FRows.push_back(SessionsTable().Read(row));
        // FIndex holds positions in FRows, so a session must enter and leave both together.
        FIndex.emplace(FRows.back().SessionID, std::prev(FRows.end()));
        if (!FRows.back().Username.empty()) ++FWithUser;
      });
    }
  } catch (const std::exception& e) {
    // A load that broke off halfway must not leave part of the sessions in memory.
    ClearRows();
    return e.what();
  }
  return {};
}

void TDBSessions::SetMirrorRetryInterval(std::chrono::milliseconds aInterval) {
  std::lock_guard rows(FRowsLock);
  // Counts from the next failure on; a retry time already set in FNextMirrorTry stays.
  FMirrorRetryInterval = aInterval;
}

bool TDBSessions::Mirrored() {
  std::unique_lock rows(FRowsLock);
  // Whether a write succeeded is known only when Written has run, so the answer waits for all
  // pending ones.
  WaitForFile(rows);
  return FMirrored;
}

void TDBSessions::WaitForFile(std::unique_lock<std::recursive_mutex>& aRowsLock) {
  // The wait releases the recursive lock by one level only. A caller must therefore hold it once:
  // held twice, Written could never take it and FToFile would not reach 0.
  FFileIdle.wait(aRowsLock, [&] { return FToFile == 0; });
}

void TDBSessions::ClearRows() {
  FRows.clear();
  FIndex.clear();
  FWithUser = 0;
}

std::string TDBSessions::MirrorFailed(std::string_view aOperation, const std::exception& aFailure) {
  FNextMirrorTry = std::chrono::steady_clock::now() + FMirrorRetryInterval;
  // Only the failure that turns the mirror off returns a text to log; later ones just move the
  // retry time and return nothing. Called with FRowsLock held.
  if (!std::exchange(FMirrored, false)) return {};
  return fmt::format(
      "{}: the sessions database cannot be written ({}); sessions are kept in memory until it can be written again",
      aOperation, aFailure.what());
}

void TDBSessions::WriteWholeTable(const std::vector<SessionStructRecord>& aRows) {
  // Emptying and refilling are one transaction, so a failure halfway leaves the file's earlier
  // rows in place.
  Transaction([&] {
    Execute(SessionsTable().CreateSQL(), {}, false);
    Execute(kDeleteAll);
    for (const auto& row : aRows) InsertRow(*this, row);
  });
}

void TDBSessions::HandToFile(std::string_view aOperation, std::function<void()> aWrite, bool aWholeTable) {
  // Counted before the hand-over, so that Written cannot lower the count first. The operation's
  // name is copied below because the view may not outlive this call.
  ++FToFile;
  GroupedWriteThen(std::move(aWrite), [this, operation = std::string(aOperation), aWholeTable](
                                          std::exception_ptr aFailure) { Written(operation, aWholeTable, aFailure); });
}

void TDBSessions::Written(const std::string& aOperation, bool aWholeTable, std::exception_ptr aFailure) {
  std::string failed, writtenAgain;
  {
    std::lock_guard rows(FRowsLock);
    if (aWholeTable) {
      FCatchingUp = false;
      if (aFailure) {
        // Still failing: noted once when the mirror went off.
        FNextMirrorTry = std::chrono::steady_clock::now() + FMirrorRetryInterval;
      } else {
        // The changes made since the snapshot were queued behind it, so single writes can carry on
        // from here.
        FMirrored = true;
        writtenAgain = fmt::format("{}: the sessions database is written again", aOperation);
      }
    } else if (aFailure) {
      // Rethrowing is the way to get from the exception_ptr to the message.
      try {
        std::rethrow_exception(aFailure);
      } catch (const std::exception& e) {
        failed = MirrorFailed(aOperation, e);
      } catch (...) {
        failed = MirrorFailed(aOperation, std::runtime_error("unknown failure"));
      }
    }
  }
  // Logged outside the lock (the status log's row waits for its own commit), and before
  // the change counts as written, so that a wait for the file finds the line there.
  if (!failed.empty()) LogServerStatus(ESL_Error, failed);
  if (!writtenAgain.empty()) LogServerStatus(ESL_Info, writtenAgain);
  std::lock_guard rows(FRowsLock);
  // Only the last pending write wakes the waiters, as they wait for a count of 0.
  if (--FToFile == 0) FFileIdle.notify_all();
}

// Called with FRowsLock held and after the change is in FRows, because a snapshot taken here has
// to contain it.
void TDBSessions::Mirror(std::string_view aOperation, std::function<void()> aWrite) {
  if (FMirrored || FCatchingUp) return HandToFile(aOperation, std::move(aWrite), false);
  // Skipping loses nothing, as the later snapshot holds this change too. With an interval of 10
  // seconds and a failure at second 0, a change at second 4 stays in memory and one at second 12
  // writes the whole table. No timer does this: without a change there is no retry.
  if (std::chrono::steady_clock::now() < FNextMirrorTry) return;
  // The table as it is now, this change included; the changes made after it follow it.
  FCatchingUp = true;
  // Held by a shared pointer, so that copying the write function does not copy the table.
  auto table = std::make_shared<const std::vector<SessionStructRecord>>(FRows.begin(), FRows.end());
  HandToFile(
      aOperation, [this, table] { WriteWholeTable(*table); }, true);
}

void TDBSessions::AddNewSession(std::string_view aSessionID) {
  WriteDebugPair(ESL_Debug, "TDBSessions.AddNewSession", SecretLogTag(aSessionID));
  if (IsPostgreSQL()) {
    auto lock = Lock();
    try {
      Execute(kInsertShared, {aSessionID});
    } catch (const std::exception& e) {
      // The primary key finds duplicates across all nodes. A duplicate is logged and the existing
      // row stays; other failures go to the caller.
      if (!IsDBFailure(e, SQLITE_CONSTRAINT)) throw;
      LogDuplicate(aSessionID);
    }
    return;
  }
  std::unique_lock rows(FRowsLock);
  if (FIndex.contains(std::string(aSessionID))) {
    // Released before logging, since the status log waits for its own commit and would hold up the
    // other session calls.
    rows.unlock();
    return LogDuplicate(aSessionID);
  }
  FRows.push_back({std::string(aSessionID), {}, {}, {}});
  FIndex.emplace(FRows.back().SessionID, std::prev(FRows.end()));
  // The write runs later, when the row may have changed or gone, so it takes a copy.
  Mirror("TDBSessions.AddSession", [this, row = FRows.back()] { InsertRow(*this, row); });
}

bool TDBSessions::UpdateSession(std::string_view aSessionID, std::string_view aUsername, std::string_view aIPAddress,
                                std::string_view aRoles) {
  WriteDebugTriple(ESL_Debug, "TDBSessions.UpdateSession", SecretLogTag(aSessionID), aUsername);
  if (IsPostgreSQL()) {
    auto lock = Lock();
    const SessionStructRecord row{std::string(aSessionID), std::string(aUsername), std::string(aIPAddress),
                                  std::string(aRoles)};
    // The values follow the placeholders: the three columns set, then the ID of the WHERE. A count
    // of 0 changed rows means there is no such session.
    if (Execute(UpdateLoginSQL(), SessionsTable().Values(row, {"Username", "IPAddress", "Roles", "ID"})) > 0)
      return true;
    LogMissing(aSessionID, aUsername);
    return false;
  }
  std::unique_lock rows(FRowsLock);
  const auto it = FIndex.find(std::string(aSessionID));
  if (it == FIndex.end()) {
    rows.unlock();
    LogMissing(aSessionID, aUsername);
    return false;
  }
  SessionStructRecord& row = *it->second;
  // Must run before the name is overwritten. From "" to "ann" adds 1, from "ann" to "bob" adds 0,
  // from "ann" to "" takes 1 away.
  FWithUser += (aUsername.empty() ? 0 : 1) - (row.Username.empty() ? 0 : 1);
  row.Username = aUsername;
  row.IPAddress = aIPAddress;
  row.Roles = aRoles;
  // Capturing the reference by value copies the record as it is now, so each queued update writes
  // the values of its own change.
  Mirror("TDBSessions.UpdateSession", [this, row] {
    Execute(UpdateLoginSQL(), SessionsTable().Values(row, {"Username", "IPAddress", "Roles", "ID"}));
  });
  return true;
}

void TDBSessions::DeleteSession(std::string_view aSessionID) {
  WriteDebugPair(ESL_Debug, "TDBSessions.DeleteSession", SecretLogTag(aSessionID));
  if (IsPostgreSQL()) {
    auto lock = Lock();
    Execute(kDeleteOne, {aSessionID});
    return;
  }
  std::lock_guard rows(FRowsLock);
  const auto it = FIndex.find(std::string(aSessionID));
  // An unknown session is no error and causes no write to the file.
  if (it == FIndex.end()) return;
  if (!it->second->Username.empty()) --FWithUser;
  // The list entry goes first, because its position is read from the index entry.
  FRows.erase(it->second);
  FIndex.erase(it);
  Mirror("TDBSessions.DeleteSession", [this, id = std::string(aSessionID)] { Execute(kDeleteOne, {id}); });
}

void TDBSessions::DeleteAllSessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.DeleteAllSessions");
  if (IsPostgreSQL()) {
    auto lock = Lock();
    // Ends the sessions of every node, as the table is shared.
    Execute(kDeleteAll);
    return;
  }
  std::lock_guard rows(FRowsLock);
  ClearRows();
  Mirror("TDBSessions.DeleteAllSessions", [this] { Execute(kDeleteAll); });
}

int TDBSessions::Count() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Count");
  if (IsPostgreSQL()) {
    auto lock = Lock();
    return static_cast<int>(QueryInt64(kCountAll));
  }
  std::lock_guard rows(FRowsLock);
  return static_cast<int>(FRows.size());
}

int TDBSessions::CountWithUser() {
  WriteDebugLine(ESL_Debug, "TDBSessions.CountWithUser");
  if (IsPostgreSQL()) {
    auto lock = Lock();
    return static_cast<int>(QueryInt64(kCountWithUser));
  }
  std::lock_guard rows(FRowsLock);
  // Kept up to date by each change, so no scan is needed.
  return FWithUser;
}

SessionArray TDBSessions::Sessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Sessions");
  SessionArray result;
  if (IsPostgreSQL()) {
    auto lock = Lock();
    Query(kSelectInOrder, {}, [&](const TStatement& row) { result.Add(SessionsTable().Read(row)); });
    return result;
  }
  std::lock_guard rows(FRowsLock);
  // New sessions are appended, so the result has them in the order they were added.
  for (const auto& row : FRows) result.Add(row);
  return result;
}

std::optional<TDBSessions::TSharedSession> TDBSessions::FindShared(std::string_view aSessionID) {
  std::optional<TSharedSession> found;
  Query(kSelectShared, {aSessionID}, [&](const TStatement& row) {
    // Column 4 is the age in milliseconds, after the four columns of the record (0 to 3). Without
    // a row the result stays empty.
    found = TSharedSession{SessionsTable().Read(row), std::chrono::milliseconds(row.ColumnInt64(4))};
  });
  return found;
}

std::vector<std::string> TDBSessions::Confirm(const std::vector<std::string>& aHeld,
                                              const std::vector<std::string>& aUsed,
                                              std::chrono::milliseconds aStaleAfter) {
  auto lock = Lock();
  // Recorded before the stale rows are deleted, so that a session just used here survives. An
  // UPDATE cannot bring back a row that another node has deleted.
  if (!aUsed.empty()) Execute(kRecordCalls, {ArrayValue(aUsed)});
  Execute(kDeleteStale, {TDBValue(static_cast<long long>(aStaleAfter.count()))});
  std::unordered_set<std::string> kept;
  if (!aHeld.empty())
    Query(kSelectKept, {ArrayValue(aHeld)}, [&](const TStatement& row) { kept.insert(row.ColumnText(0)); });
  std::vector<std::string> ended;
  // What was held but is no longer in the table has ended, in the order of aHeld. With a and b
  // held, only a used, and a limit of 60 seconds, b is returned if its last recorded call is 90
  // seconds old; had another node recorded one 5 seconds ago, nothing would be.
  for (const auto& id : aHeld)
    if (!kept.contains(id)) ended.push_back(id);
  return ended;
}

}  // namespace vlm
