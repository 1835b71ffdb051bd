#include "service/stores/session_store.h"

#include <fmt/format.h>

#include "common/hash.h"
#include "model/errors.h"
#include "model/records.h"
#include "service/log/debug_log.h"
#include "service/stores/status_store.h"

namespace vlm {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS VLMSessions2 (\r\n"
    "\"ID\" TEXT PRIMARY KEY NOT NULL,\r\n"
    "\"Username\" TEXT,\r\n"
    "\"IPAddress\" TEXT,\r\n"
    "\"Roles\" TEXT\r\n"
    ")";

}  // namespace

// The table is emptied at every start, so its writes need not survive a crash.
TDBSessions::TDBSessions() : TDBBase("sessions2.db", EDBDurability::Volatile) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Create");
}

std::string TDBSessions::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBSessions.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  if (aCreateTables || FCreateTables) {
    try {
      Execute("DROP TABLE IF EXISTS VLMSessions2", {}, false);
      Execute(kCreateTable, {}, false);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return {};
}

void TDBSessions::AddNewSession(std::string_view aSessionID) {
  WriteDebugPair(ESL_Debug, "TDBSessions.AddNewSession", SecretLogTag(aSessionID));
  try {
    Execute("INSERT INTO VLMSessions2(ID) VALUES (?);", {aSessionID});
  } catch (const std::exception& e) {
    if (IsDBFailure(e, SQLITE_CONSTRAINT)) {
      LogServerStatus(ESL_Error,
                      fmt::format("{}: Duplicate session: {}", "TDBSessions.AddSession", SecretLogTag(aSessionID)));
      return;
    }
    RaiseIfDiskFull(e);
    LogFailure("TDBSessions.AddSession", e);
  }
}

bool TDBSessions::UpdateSession(std::string_view aSessionID, std::string_view aUsername, std::string_view aIPAddress,
                                std::string_view aRoles) {
  WriteDebugTriple(ESL_Debug, "TDBSessions.UpdateSession", SecretLogTag(aSessionID), aUsername);
  try {
    const auto changed = Execute("UPDATE VLMSessions2 SET Username=?, IPAddress=?, Roles=? WHERE ID=?;",
                                 {TDBValue::TextOrNull(aUsername), TDBValue::TextOrNull(aIPAddress),
                                  TDBValue::TextOrNull(aRoles), aSessionID});
    if (changed > 0) return true;
    LogServerStatus(ESL_Error,
                    fmt::format("TDBSessions.UpdateSession: Session details cannot be updated because session does "
                                "not exist: {} ({})",
                                SecretLogTag(aSessionID), aUsername));
  } catch (const std::exception& e) {
    LogFailure("TDBSessions.UpdateSession", e);
  }
  return false;
}

void TDBSessions::DeleteSession(std::string_view aSessionID) {
  WriteDebugPair(ESL_Debug, "TDBSessions.DeleteSession", SecretLogTag(aSessionID));
  try {
    Execute("DELETE FROM VLMSessions2 WHERE ID=?;", {aSessionID});
  } catch (const std::exception& e) {
    LogFailure("TDBSessions.DeleteSession", e);
  }
}

void TDBSessions::DeleteAllSessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.DeleteAllSessions");
  try {
    Execute("DELETE FROM VLMSessions2;");
  } catch (const std::exception& e) {
    LogFailure("TDBSessions.DeleteAllSessions", e);
  }
}

int TDBSessions::Count() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Count");
  try {
    return static_cast<int>(QueryInt64("SELECT Count(ID) FROM VLMSessions2;"));
  } catch (const std::exception& e) {
    LogFailure("TDBSessions.Count", e);
    return 0;
  }
}

int TDBSessions::CountWithUser() {
  WriteDebugLine(ESL_Debug, "TDBSessions.CountWithUser");
  try {
    // NULL user names fail the comparison too: only sessions with a login count.
    return static_cast<int>(QueryInt64("SELECT Count(ID) FROM VLMSessions2 WHERE Username<>'';"));
  } catch (const std::exception& e) {
    LogFailure("TDBSessions.CountWithUser", e);
    return 0;
  }
}

SessionArray TDBSessions::Sessions() {
  WriteDebugLine(ESL_Debug, "TDBSessions.Sessions");
  try {
    SessionArray result;
    Query("SELECT ID, Username, IPAddress, Roles FROM VLMSessions2;", {}, [&](const TStatement& row) {
      result.Add(SessionStructRecord{row.ColumnText(0), row.ColumnText(1), row.ColumnText(2), row.ColumnText(3)});
    });
    return result;
  } catch (const std::exception& e) {
    LogFailure("TDBSessions.Sessions", e);
    throw;
  }
}

}  // namespace vlm
