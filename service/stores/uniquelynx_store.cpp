/*
 * Keeps the register of agent instances in SQL and, on PostgreSQL, the agent installer cut into
 * numbered parts. The statements are built once from one column description, and the registration
 * writes take their values through that same description. Calls enter through the static facade,
 * which needs DBConnect to have run, and pass to the single shared store, whose register methods
 * use GuardedCall to turn an exception into an answer or raise it again. Registration is made
 * atomic in two ways: by a single statement on PostgreSQL, by a process-wide lock on SQLite.
 */
#include "service/stores/uniquelynx_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/datetime.h"
#include "service/log/debug_log.h"
#include "service/stores/described_rows.h"
#include "service/stores/guarded_call.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace {

const TDescribedTable<UniqueLYNXStructRecord>& AgentsTable() {
  // UserDescription is the only column that may be NULL, which is why a registration can leave it
  // out. The key ignores letter case, so "Agent1" and "AGENT1" are one instance.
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
  // The order of the names here is the order of the placeholders, so the Values call that goes
  // with a statement must list the same columns in the same order.
  std::string Insert = AgentsTable().InsertSQL({"UniqueID", "Description", "LastAccessDate", "FromIP"});
  // The placeholder of the WHERE clause follows those of the new values, so UniqueID comes last in
  // the values of both updates although it is the table's first column.
  std::string Update = AgentsTable().UpdateSQL({"Description", "LastAccessDate", "FromIP"}, "UniqueID=?");
  std::string UpdateUserDescr = AgentsTable().UpdateSQL({"UserDescription"}, "UniqueID=?");
  std::string Exists = AgentsTable().SelectSQL("UniqueID=?");
  std::string SelectAll = AgentsTable().SelectSQL();
  const char* Delete = "DELETE FROM UniqueLYNX WHERE UniqueID=?;";
  // PostgreSQL, where other nodes register too: a new instance or the refresh of a known
  // one in one statement.
  std::string Register = [] {
    std::string insert = AgentsTable().InsertSQL({"UniqueID", "Description", "LastAccessDate", "FromIP"});
    insert.pop_back();  // the ";"
    // "excluded" is the row that the insert proposed. UserDescription is not in the list, so an
    // administrator's note survives each new registration. The clause adds no placeholders, and
    // Insert and Register therefore take the same values.
    return insert +
           " ON CONFLICT (UniqueID) DO UPDATE SET Description = excluded.Description, LastAccessDate = "
           "excluded.LastAccessDate, FromIP = excluded.FromIP";
  }();
};

// Built at the first call, which C++ makes thread-safe, and kept until the program ends, so the
// returned references stay valid.
const TStatements& SQL() {
  static const TStatements statements;
  return statements;
}

// This table has no key. StoreInstaller keeps it to one row by deleting before it inserts, under a
// table lock.
constexpr const char* kCreateInstallerTable =
    "CREATE TABLE IF NOT EXISTS VLMAgentInstaller (Size BIGINT NOT NULL, MD5Hash TEXT NOT NULL, Version TEXT NOT "
    "NULL)";
// Part counts from 0, and ReadInstaller computes it from a byte offset. Changing
// kInstallerPartSize would therefore misplace the parts already stored.
constexpr const char* kCreateInstallerPartTable =
    "CREATE TABLE IF NOT EXISTS VLMAgentInstallerPart (Part BIGINT PRIMARY KEY NOT NULL, Bytes BYTEA NOT NULL)";

// The registration as its row keeps it: accessed now.
UniqueLYNXStructRecord Accessed(const UniqueLYNXStructRecord& aDetails) {
  // Works on a copy: the caller's record keeps its own LastAccessDate, and whatever it holds there
  // never reaches the table.
  UniqueLYNXStructRecord row = aDetails;
  row.LastAccessDate = NowUTC();
  return row;
}

TStoreInstance<TDBUniqueLYNX> gInstance;

// Makes the exists-then-insert-or-update of one registration atomic.
std::mutex gRegisterLock;

}  // namespace

TDBUniqueLYNX::TDBUniqueLYNX() : TDBBase(kUniqueLYNXFileName) { AllowPostgreSQL(); }

std::string TDBUniqueLYNX::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBUniqueLYNX.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  // An existing SQLite file opened without aCreateTables skips this block. PostgreSQL enters it
  // each time, as its schema is upgraded in steps. After a failed base connect nothing is created
  // and the base's error text is returned as it is.
  if (error.empty() && (aCreateTables || FCreateTables || IsPostgreSQL())) {
    try {
      if (IsPostgreSQL()) {
        // The lambda is one step of the schema. Later changes belong in a further step after it,
        // not in this one. Within it the extension comes first because the table uses its type.
        UpgradePostgreSqlSchema({[&] {
          Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, false);  // the IDs' type
          Execute(AgentsTable().CreateSQL(EDBBackend::PostgreSQL), {}, false);
          Execute(kCreateInstallerTable, {}, false);
          Execute(kCreateInstallerPartTable, {}, false);
        }});
      } else {
        Execute(AgentsTable().CreateSQL(), {}, false);
      }
    } catch (const std::exception& e) {
      // Without its table the register answers nothing: the start must not go on.
      LogFailure("TDBUniqueLYNX.Connect", e);
      error = e.what();
    }
  }
  return error;
}

namespace {

// Writes the registration, accessed now, with aSQL (an insert of its columns); a failure
// is handled by aRule (see guarded_call.h).
template <class Rule>
std::string WriteRegistration(TDBUniqueLYNX& aStore, const std::string& aSQL, const UniqueLYNXStructRecord& aDetails,
                              Rule aRule) {
  // Both callers log under this name, so a PostgreSQL registration that refreshes a known agent
  // also appears as AddUniqueID.
  constexpr const char* kOperation = "TDBUniqueLYNX.AddUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, aDetails.UniqueID);
  const UniqueLYNXStructRecord row = Accessed(aDetails);
  return GuardedCall(
      kOperation,
      [&] {
        aStore.Execute(aSQL, AgentsTable().Values(row, {"UniqueID", "Description", "LastAccessDate", "FromIP"}));
        return std::string();
      },
      aRule);
}

}  // namespace

// A plain insert: a known ID fails on the primary key and is not refreshed. RegisterUniqueID is
// the method that accepts known IDs.
std::string TDBUniqueLYNX::AddUniqueID(const UniqueLYNXStructRecord& Details) {
  return WriteRegistration(*this, SQL().Insert, Details, WriteFailure([&](const std::exception&) {
    return fmt::format("Duplicate Unique ID ({})", Details.UniqueID);
  }));
}

std::string TDBUniqueLYNX::RegisterUniqueID(const UniqueLYNXStructRecord& Details) {
  // A lock of this process could not hold back other nodes, so the database settles the conflict
  // itself. A known ID is no error here, hence the rule without the duplicate message.
  if (IsPostgreSQL()) return WriteRegistration(*this, SQL().Register, Details, LogWriteFailure);
  // One process: its lock makes the look-up and the insert or refresh one step.
  std::lock_guard lock(gRegisterLock);
  // A look-up that fails also answers false. The insert is then tried, and its message tells the
  // caller what happened.
  if (UniqueIDExists(Details.UniqueID)) {
    UpdateUniqueID(Details);  // a failed refresh is logged there; the agent is still known
    return {};
  }
  return AddUniqueID(Details);
}

bool TDBUniqueLYNX::UpdateUniqueID(const UniqueLYNXStructRecord& Details) {
  constexpr const char* kOperation = "TDBUniqueLYNX.UpdateUniqueID";
  WriteDebugPair(ESL_Debug, kOperation, Details.UniqueID);
  const UniqueLYNXStructRecord row = Accessed(Details);
  return GuardedCall(
      kOperation,
      [&] {
        // Execute gives the number of changed rows. Zero means an unknown ID, which is logged here
        // and answered with false, the same answer as for a failed statement.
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
  // Only two fields are filled. The column lists of the statement and of Values keep the empty
  // others, such as LastAccessDate, out of the table.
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
        // The content of the row is ignored; that the callback runs at all is the answer. The key
        // allows one row at most.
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
        // The row count is dropped on purpose: removing an ID that is already gone leaves the
        // wanted state, so false is kept for a statement that failed.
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
        // A failure is raised and not answered with an empty list, which would look like a
        // register without agents.
        Query(SQL().SelectAll, {}, [&](const TStatement& row) { result.Add(AgentsTable().Read(row)); });
        return result;
      },
      LogAndRaise);
}

void TDBUniqueLYNX::StoreInstaller(const std::filesystem::path& aFile, std::string_view aMD5Hash,
                                   std::string_view aVersion) {
  WriteDebugPair(ESL_Debug, "TDBUniqueLYNX.StoreInstaller", aFile.string());
  // Callers must ask KeepsInstaller first. The file is opened before the transaction starts, so a
  // missing file touches no table.
  if (!KeepsInstaller()) throw std::logic_error("The agent installer is kept in the data folder");
  std::ifstream in(aFile, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot open {}", aFile.string()));
  Transaction([&] {
    // Taken before anything is deleted: two nodes storing at once take turns.
    Execute("LOCK TABLE VLMAgentInstaller IN EXCLUSIVE MODE", {}, false);
    Execute("DELETE FROM VLMAgentInstallerPart", {}, false);
    Execute("DELETE FROM VLMAgentInstaller", {}, false);
    std::vector<std::uint8_t> part(static_cast<std::size_t>(kInstallerPartSize));
    std::int64_t size = 0;
    // A file of 600000 bytes gives parts 0 and 1 of 262144 bytes and part 2 of 75712; the next
    // read gets nothing and ends the loop. An empty file stores no part and a size of 0.
    for (std::int64_t index = 0;; ++index) {
      in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
      // The last, short read sets the stream's fail state although it delivered bytes, so the
      // count decides and not the stream.
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      Execute("INSERT INTO VLMAgentInstallerPart (Part, Bytes) VALUES (?, ?)",
              {TDBValue(static_cast<long long>(index)), TDBValue::Blob(std::span(part.data(), got))});
      size += static_cast<std::int64_t>(got);
    }
    // The loop ends in the same way at the end of the file and on a read error; bad() tells them
    // apart. Throwing inside the transaction keeps a truncated installer from replacing the
    // previous one.
    if (in.bad()) throw std::runtime_error(fmt::format("Cannot read {}", aFile.string()));
    // Written last because the size is known only now. The digest and the version are stored as
    // the caller gave them.
    Execute("INSERT INTO VLMAgentInstaller (Size, MD5Hash, Version) VALUES (?, ?, ?)",
            {TDBValue(static_cast<long long>(size)), TDBValue(aMD5Hash), TDBValue(aVersion)});
  });
}

std::optional<TDBUniqueLYNX::TStoredInstaller> TDBUniqueLYNX::StoredInstaller() {
  std::optional<TStoredInstaller> stored;
  if (!KeepsInstaller()) return stored;
  Query("SELECT Size, MD5Hash, Version FROM VLMAgentInstaller", {}, [&](const TStatement& row) {
    stored = TStoredInstaller{row.ColumnInt64(0), row.ColumnText(1), row.ColumnText(2)};
  });
  return stored;
}

std::string TDBUniqueLYNX::ReadInstaller(std::int64_t aOffset, std::int64_t aCount) {
  std::string bytes;
  if (!KeepsInstaller() || aOffset < 0 || aCount <= 0) return bytes;
  // For offset 300000 and count 250000, first is 1 and last is 549999 / 262144 = 2. PostgreSQL's
  // substring counts from 1, so part 1 is read from byte 300000 - 262144 + 1 = 37857.
  const std::int64_t first = aOffset / kInstallerPartSize;
  const std::int64_t last = (aOffset + aCount - 1) / kInstallerPartSize;
  bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(aCount, (last - first + 1) * kInstallerPartSize)));
  // The first part from the offset on; the last one is cut below.
  Query(
      "SELECT CASE WHEN Part = ? THEN substring(Bytes FROM ?::integer) ELSE Bytes END FROM VLMAgentInstallerPart "
      "WHERE Part BETWEEN ? AND ? ORDER BY Part",
      {TDBValue(static_cast<long long>(first)),
       TDBValue(static_cast<long long>(aOffset - first * kInstallerPartSize + 1)),
       TDBValue(static_cast<long long>(first)), TDBValue(static_cast<long long>(last))},
      [&](const TStatement& row) {
        // Parts are appended as they arrive, so the bytes are right only because the query orders
        // them by Part.
        const std::vector<std::uint8_t> part = row.ColumnBlob(0);
        bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
      },
      false);
  // The last part comes whole and may reach past the requested range. Where the installer ends
  // earlier the result is shorter, and an offset past its end gives an empty string.
  if (static_cast<std::int64_t>(bytes.size()) > aCount) bytes.resize(static_cast<std::size_t>(aCount));
  return bytes;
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

// A caller that holds the pointer keeps the store object alive, even across a DBDisconnect.
std::shared_ptr<TDBUniqueLYNX> Instance() { return gInstance.Get(); }

}  // namespace DBUniqueLYNX

std::string TDBUniqueLYNX2::AddUniqueID(const UniqueLYNXStructRecord& Details) {
  WriteDebugPair(ESL_Debug, "TDBUniqueLYNX2.AddUniqueID", Details.UniqueID);
  // Goes to RegisterUniqueID and not to the store's method of the same name, so an agent that
  // comes back is refreshed where a plain insert would report a duplicate.
  return gInstance.Require(kUniqueLYNXFileName)->RegisterUniqueID(Details);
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
