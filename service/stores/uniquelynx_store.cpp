#include "service/stores/uniquelynx_store.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "common/datetime.h"
#include "service/log/debug_log.h"
#include "service/stores/described_rows.h"
#include "service/stores/guarded_call.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace {

const TDescribedTable<UniqueLYNXStructRecord>& AgentsTable() {
  static const TDescribedTable<UniqueLYNXStructRecord> table{
      "UniqueLYNX",
      {
          {"UniqueID", "TEXT COLLATE NOCASE PRIMARY KEY NOT NULL"},
          {"Description", "TEXT COLLATE NOCASE NOT NULL"},
          {"UserDescription", "TEXT COLLATE NOCASE NULL"},
          {"LastAccessDate", "DOUBLE NOT NULL"},
          {"FromIP", "TEXT COLLATE NOCASE NOT NULL"},
      }};
  return table;
}

// A registration and its refresh write the time of the access; the administrators'
// description is written on its own.
struct TStatements {
  std::string Insert = AgentsTable().InsertSQL({"UniqueID", "Description", "LastAccessDate", "FromIP"});
  std::string Update = AgentsTable().UpdateSQL({"Description", "LastAccessDate", "FromIP"}, "UniqueID=?");
  std::string UpdateUserDescr = AgentsTable().UpdateSQL({"UserDescription"}, "UniqueID=?");
  std::string Exists = AgentsTable().SelectSQL("UniqueID=?");
  std::string SelectAll = AgentsTable().SelectSQL();
  const char* Delete = "DELETE FROM UniqueLYNX WHERE UniqueID=?;";
};

const TStatements& SQL() {
  static const TStatements statements;
  return statements;
}

// The registration as its row keeps it: accessed now.
UniqueLYNXStructRecord Accessed(const UniqueLYNXStructRecord& aDetails) {
  UniqueLYNXStructRecord row = aDetails;
  row.LastAccessDate = NowUTC();
  return row;
}

TStoreInstance<TDBUniqueLYNX> gInstance;

// Makes the exists-then-insert-or-update of one registration atomic.
std::mutex gRegisterLock;

}  // namespace

TDBUniqueLYNX::TDBUniqueLYNX() : TDBBase(kUniqueLYNXFileName) {}

std::string TDBUniqueLYNX::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBUniqueLYNX.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  if (error.empty() && (aCreateTables || FCreateTables)) {
    try {
      Execute(AgentsTable().CreateSQL(), {}, false);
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
  const UniqueLYNXStructRecord row = Accessed(Details);
  return GuardedCall(
      kOperation,
      [&] {
        Execute(SQL().Insert, AgentsTable().Values(row, {"UniqueID", "Description", "LastAccessDate", "FromIP"}));
        return std::string();
      },
      WriteFailure([&](const std::exception&) { return fmt::format("Duplicate Unique ID ({})", Details.UniqueID); }));
}

bool TDBUniqueLYNX::UpdateUniqueID(const UniqueLYNXStructRecord& Details) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UpdateUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, Details.UniqueID);
  const UniqueLYNXStructRecord row = Accessed(Details);
  return GuardedCall(
      kOperation,
      [&] {
        if (Execute(SQL().Update, AgentsTable().Values(row, {"Description", "LastAccessDate", "FromIP", "UniqueID"})) >
            0)
          return true;
        LogOperationMessage(
            kOperation,
            fmt::format("UniqueID details cannot be updated because UniqueID does not exist: {}", Details.UniqueID));
        return false;
      },
      LogAndAnswer(false));
}

std::string TDBUniqueLYNX::UpdateUserDescr(std::string_view UniqueID, std::string_view UserDescr) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UpdateUserDescr";
  WriteDebugPair(ESL_Debug, kOperation, UniqueID);
  UniqueLYNXStructRecord row;
  row.UniqueID = UniqueID;
  row.UserDescription = UserDescr;
  return GuardedCall(
      kOperation,
      [&] {
        if (Execute(SQL().UpdateUserDescr, AgentsTable().Values(row, {"UserDescription", "UniqueID"})) > 0)
          return std::string();
        std::string message =
            fmt::format("User description cannot be updated because UniqueID does not exist: {}", UniqueID);
        LogOperationMessage(kOperation, message);
        return message;
      },
      LogAndErrorText);
}

bool TDBUniqueLYNX::UniqueIDExists(std::string_view UniqueID) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UniqueIDExists";
  WriteDebugPair(ESL_Debug, kOperation, UniqueID);
  return GuardedCall(
      kOperation,
      [&] {
        bool found = false;
        Query(SQL().Exists, {TDBValue(UniqueID)}, [&](const TStatement&) { found = true; });
        return found;
      },
      LogAndAnswer(false));
}

bool TDBUniqueLYNX::DeleteUniqueID(std::string_view UniqueID) {
  constexpr const char* kOperation = "TDBUniqueLYNX.DeleteUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, UniqueID);
  return GuardedCall(
      kOperation,
      [&] {
        Execute(SQL().Delete, {TDBValue(UniqueID)});
        return true;
      },
      LogAndAnswer(false));
}

UniqueLYNXArray TDBUniqueLYNX::GetUniqueIDs() {
  constexpr const char* kOperation = "TDBUniqueLYNX.GetUniqueIDs";
  WriteDebugLine(ESL_Debug, kOperation);
  return GuardedCall(
      kOperation,
      [&] {
        UniqueLYNXArray result;
        Query(SQL().SelectAll, {}, [&](const TStatement& row) { result.Add(AgentsTable().Read(row)); });
        return result;
      },
      LogAndRaise);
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
