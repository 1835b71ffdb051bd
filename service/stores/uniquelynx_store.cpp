#include "service/stores/uniquelynx_store.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "common/datetime.h"
#include "service/log/debug_log.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace {

constexpr const char* kCreateSQL =
    "CREATE TABLE IF NOT EXISTS UniqueLYNX (\r\n"
    "\"UniqueID\" TEXT COLLATE NOCASE PRIMARY KEY NOT NULL,\r\n"
    "\"Description\" TEXT COLLATE NOCASE NOT NULL,\r\n"
    "\"UserDescription\" TEXT COLLATE NOCASE NULL,\r\n"
    "\"LastAccessDate\" DOUBLE NOT NULL,\r\n"
    "\"FromIP\" TEXT COLLATE NOCASE NOT NULL\r\n"
    ")";
constexpr const char* kInsertSQL =
    "INSERT INTO UniqueLYNX (UniqueID, Description, LastAccessDate, FromIP) VALUES (?, ?, ?, ?);";
constexpr const char* kUpdateSQL = "UPDATE UniqueLYNX SET Description=?, LastAccessDate=?, FromIP=? WHERE UniqueID=?;";
constexpr const char* kUpdateUserDescrSQL = "UPDATE UniqueLYNX SET UserDescription=? WHERE UniqueID=?;";
constexpr const char* kExistsSQL =
    "SELECT UniqueID, Description, UserDescription, LastAccessDate, FromIP FROM UniqueLYNX WHERE UniqueID=?;";
constexpr const char* kDeleteSQL = "DELETE FROM UniqueLYNX WHERE UniqueID=?;";
constexpr const char* kSelectAllSQL =
    "SELECT UniqueID, Description, UserDescription, LastAccessDate, FromIP FROM UniqueLYNX;";

TStoreInstance<TDBUniqueLYNX> gInstance;

// Makes the exists-then-insert-or-update of one registration atomic.
std::mutex gRegisterLock;

void LogMessage(std::string_view aOperation, std::string_view aMessage) {
  LogServerStatus(ESL_Error, fmt::format("{}: {}", aOperation, aMessage));
}

}  // namespace

TDBUniqueLYNX::TDBUniqueLYNX() : TDBBase(kUniqueLYNXFileName) {}

std::string TDBUniqueLYNX::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBUniqueLYNX.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  if (error.empty() && (aCreateTables || FCreateTables)) {
    try {
      Execute(kCreateSQL, {}, false);
    } catch (const std::exception& e) {
      // Without its table the register answers nothing: the start must not go on.
      LogFailure("TDBUniqueLYNX.Connect", e);
      error = e.what();
    }
  }
  return error;
}

std::string TDBUniqueLYNX::AddUniqueID(const UniqueLYNXStructRecord& Details) {
  constexpr const char* kOperation = "TDBUniqueLYNX.AddUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, Details.UniqueID);
  try {
    Execute(kInsertSQL, {TDBValue(Details.UniqueID), TDBValue(Details.Description),
                         TDBValue(DateTimeToJulian(NowUTC())), TDBValue(Details.FromIP)});
    return {};
  } catch (const std::exception& e) {
    if (IsDBFailure(e, SQLITE_CONSTRAINT)) {
      std::string message = fmt::format("Duplicate Unique ID ({})", Details.UniqueID);
      LogMessage(kOperation, message);
      return message;
    }
    RaiseIfDiskFull(e);
    LogFailure(kOperation, e);
    return fmt::format("Error: {}", e.what());
  }
}

bool TDBUniqueLYNX::UpdateUniqueID(const UniqueLYNXStructRecord& Details) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UpdateUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, Details.UniqueID);
  try {
    const auto changed = Execute(kUpdateSQL, {TDBValue(Details.Description), TDBValue(DateTimeToJulian(NowUTC())),
                                              TDBValue(Details.FromIP), TDBValue(Details.UniqueID)});
    if (changed > 0) return true;
    LogMessage(kOperation,
               fmt::format("UniqueID details cannot be updated because UniqueID does not exist: {}", Details.UniqueID));
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
  }
  return false;
}

std::string TDBUniqueLYNX::UpdateUserDescr(std::string_view UniqueID, std::string_view UserDescr) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UpdateUserDescr";
  WriteDebugPair(ESL_Debug, kOperation, UniqueID);
  try {
    if (Execute(kUpdateUserDescrSQL, {TDBValue(UserDescr), TDBValue(UniqueID)}) > 0) return {};
    std::string message =
        fmt::format("User description cannot be updated because UniqueID does not exist: {}", UniqueID);
    LogMessage(kOperation, message);
    return message;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return fmt::format("Error: {}", e.what());
  }
}

bool TDBUniqueLYNX::UniqueIDExists(std::string_view UniqueID) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UniqueIDExists";
  WriteDebugPair(ESL_Debug, kOperation, UniqueID);
  try {
    bool found = false;
    Query(kExistsSQL, {TDBValue(UniqueID)}, [&](const TStatement&) { found = true; });
    return found;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

bool TDBUniqueLYNX::DeleteUniqueID(std::string_view UniqueID) {
  constexpr const char* kOperation = "TDBUniqueLYNX.DeleteUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, UniqueID);
  try {
    Execute(kDeleteSQL, {TDBValue(UniqueID)});
    return true;
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    return false;
  }
}

UniqueLYNXArray TDBUniqueLYNX::GetUniqueIDs() {
  constexpr const char* kOperation = "TDBUniqueLYNX.GetUniqueIDs";
  WriteDebugLine(ESL_Debug, kOperation);
  UniqueLYNXArray result;
  try {
    Query(kSelectAllSQL, {}, [&](const TStatement& row) {
      UniqueLYNXStructRecord r;
      r.UniqueID = row.ColumnText(0);
      r.Description = row.ColumnText(1);
      r.UserDescription = row.ColumnText(2);
      r.LastAccessDate = JulianToDateTime(row.ColumnDouble(3));
      r.FromIP = row.ColumnText(4);
      result.Add(std::move(r));
    });
  } catch (const std::exception& e) {
    LogFailure(kOperation, e);
    throw;
  }
  return result;
}

namespace DBUniqueLYNX {

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBUniqueLYNX.DBConnect");
  aError = gInstance.Connect();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBUniqueLYNX.DBDisconnect");
  gInstance.Disconnect();
}

}  // namespace DBUniqueLYNX

std::string TDBUniqueLYNX2::AddUniqueID(const UniqueLYNXStructRecord& Details) {
  WriteDebugPair(ESL_Debug, "TDBUniqueLYNX2.AddUniqueID", Details.UniqueID);
  auto store = gInstance.Require(kUniqueLYNXFileName);
  std::lock_guard lock(gRegisterLock);
  if (store->UniqueIDExists(Details.UniqueID)) {
    store->UpdateUniqueID(Details);  // a failed refresh is logged there; the agent is still known
    return {};
  }
  return store->AddUniqueID(Details);
}

std::string TDBUniqueLYNX2::UpdateUserDescr(std::string_view UniqueID, std::string_view UserDescr) {
  WriteDebugPair(ESL_Debug, "TDBUniqueLYNX2.UpdateUserDescr", UniqueID);
  return gInstance.Require(kUniqueLYNXFileName)->UpdateUserDescr(UniqueID, UserDescr);
}

bool TDBUniqueLYNX2::DeleteUniqueID(std::string_view UniqueID) {
  WriteDebugPair(ESL_Debug, "TDBUniqueLYNX2.DeleteUniqueID", UniqueID);
  return gInstance.Require(kUniqueLYNXFileName)->DeleteUniqueID(UniqueID);
}

UniqueLYNXArray TDBUniqueLYNX2::GetUniqueIDs() {
  WriteDebugLine(ESL_Debug, "TDBUniqueLYNX2.GetUniqueIDs");
  return gInstance.Require(kUniqueLYNXFileName)->GetUniqueIDs();
}

}  // namespace vlm
