#include "service/stores/session_store.h"

#include <fmt/format.h>

#include <algorithm>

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

void InsertRow(TDBBase& aStore, const SessionStructRecord& aRow) {
  aStore.Execute(InsertSQL(), SessionsTable().Values(aRow));
}

}  // namespace

// The table is emptied at every start, so its writes need not survive a crash.
TDBSessions::TDBSessions() : TDBBase("sessions2.db", EDBDurability::Volatile) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Create");
}

std::string TDBSessions::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Connect");
  auto lock = Lock();
  ClearRows();
  FMirrored = true;
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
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
  if (FIndex.contains(std::string(aSessionID))) {
    LogServerStatus(ESL_Error,
                    fmt::format("{}: Duplicate session: {}", "TDBSessions.AddSession", SecretLogTag(aSessionID)));
    return;
  }
  FRows.push_back({std::string(aSessionID), {}, {}, {}});
  FIndex.emplace(FRows.back().SessionID, std::prev(FRows.end()));
  Mirror("TDBSessions.AddSession", [&] { InsertRow(*this, FRows.back()); });
}

bool TDBSessions::UpdateSession(std::string_view aSessionID, std::string_view aUsername, std::string_view aIPAddress,
                                std::string_view aRoles) {
  WriteDebugTriple(ESL_Debug, "TDBSessions.UpdateSession", SecretLogTag(aSessionID), aUsername);
  auto lock = Lock();
  const auto it = FIndex.find(std::string(aSessionID));
  if (it == FIndex.end()) {
    LogServerStatus(ESL_Error,
                    fmt::format("TDBSessions.UpdateSession: Session details cannot be updated because session does "
                                "not exist: {} ({})",
                                SecretLogTag(aSessionID), aUsername));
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
  const auto it = FIndex.find(std::string(aSessionID));
  if (it == FIndex.end()) return;
  FRows.erase(it->second);
  FIndex.erase(it);
  Mirror("TDBSessions.DeleteSession", [&] { Execute(kDeleteOne, {aSessionID}); });
}

void TDBSessions::DeleteAllSessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.DeleteAllSessions");
  auto lock = Lock();
  ClearRows();
  Mirror("TDBSessions.DeleteAllSessions", [&] { Execute(kDeleteAll); });
}

int TDBSessions::Count() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Count");
  auto lock = Lock();
  return static_cast<int>(FRows.size());
}

int TDBSessions::CountWithUser() {
  WriteDebugLine(ESL_Debug, "TDBSessions.CountWithUser");
  auto lock = Lock();
  return static_cast<int>(std::ranges::count_if(FRows, [](const auto& row) { return !row.Username.empty(); }));
}

SessionArray TDBSessions::Sessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Sessions");
  auto lock = Lock();
  SessionArray result;
  for (const auto& row : FRows) result.Add(row);
  return result;
}

}  // namespace vlm
