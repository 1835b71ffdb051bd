/*
 * Takes audit records into a memory queue and lets one background thread insert them, a batch per
 * transaction. Add, Flush and the writer share the queue and its counters under FQueueLock; Flush
 * compares FQueued with FWritten to learn when earlier entries are done, and Get flushes before it
 * reads. The table, the insert and the select are generated from the field description of
 * AuditStructRecord, so they agree on the columns. TDBAudit2 and DBAudit reach the one shared
 * store through gAudit.
 */
#include "service/stores/audit_store.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "model/fields.h"
#include "service/log/debug_log.h"
#include "service/stores/described_rows.h"
#include "service/stores/guarded_call.h"
#include "service/stores/time_window.h"

namespace vlm {
namespace {

constexpr const char* kAuditFile = "audit.db";
constexpr std::string_view kUserColumn = "Username";

// "AuditTime, Username, ..." from the record's description.
const std::string& ColumnList() {
  // Built at the first call and then shared; C++ initialises a local static once even when several
  // threads arrive together.
  static const std::string text = [] {
    std::string list;
    ForEachFieldDescriptor<AuditStructRecord>([&](auto D) {
      if (!list.empty()) list += ", ";
      list += D.name;
    });
    return list;
  }();
  return text;
}

// The table in each back end's words (see TDescribedTable::CreateSQL for PostgreSQL's).
std::string MakeCreateTableSQL(EDBBackend aBackend) {
  const bool postgreSql = aBackend == EDBBackend::PostgreSQL;
  std::string columns;
  ForEachFieldDescriptor<AuditStructRecord>([&](auto D) {
    using F = std::remove_cvref_t<decltype(std::declval<AuditStructRecord&>().*D.pointer)>;
    // Only these two types have a column definition below; a field of another type stops the build
    // instead of silently becoming a text column.
    static_assert(std::is_same_v<F, std::string> || std::is_same_v<F, TDateTime>);
    if (!columns.empty()) columns += ",\r\n";
    const std::string_view name = D.name;
    // Only the user column ignores case, which is what lets the plain "Username=?" in Get find a
    // name in whatever case it was typed.
    const std::string_view definition = std::is_same_v<F, TDateTime> ? "DOUBLE NOT NULL"
                                        : name == kUserColumn        ? "TEXT COLLATE NOCASE NOT NULL"
                                                                     : "TEXT NOT NULL";
    if (postgreSql) {
      columns += fmt::format("\"{}\" {}", PostgreSqlColumnName(name), PostgreSqlColumnDefinition(definition));
    } else {
      columns += fmt::format("\"{}\" {}", name, definition);
    }
  });
  // PostgreSQL: SQLite's row number, which orders the entries of one instant.
  if (postgreSql) columns += ",\r\nrowid BIGINT GENERATED ALWAYS AS IDENTITY";
  return "CREATE TABLE IF NOT EXISTS VLMAudit (\r\n" + columns + "\r\n)";
}

const std::string& CreateTableSQL(EDBBackend aBackend) {
  static const std::string sqlite = MakeCreateTableSQL(EDBBackend::SQLite);
  static const std::string postgreSql = MakeCreateTableSQL(EDBBackend::PostgreSQL);
  return aBackend == EDBBackend::PostgreSQL ? postgreSql : sqlite;
}

const std::string& InsertSQL() {
  static const std::string sql = [] {
    std::string placeholders;
    // Counts the same description that ColumnList walks, so names and placeholders stay equal in
    // number: three fields give "?, ?, ?".
    for (size_t i = 0; i < kRecordFieldCount<AuditStructRecord>; ++i) placeholders += i > 0 ? ", ?" : "?";
    return "INSERT INTO VLMAudit (" + ColumnList() + ") VALUES (" + placeholders + ");";
  }();
  return sql;
}

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS VLMAuditTimeIndex ON VLMAudit(AuditTime)",
    "CREATE INDEX IF NOT EXISTS VLMAuditUsernameIndex ON VLMAudit(Username)",
};

TStoreInstance<TDBAudit> gAudit;

}  // namespace

TDBAudit::TDBAudit() : TDBBase(kAuditFile) {
  AllowPostgreSQL();
  // The thread runs from construction on, before Connect, and just waits while the queue is empty.
  FWriter = std::thread([this] { WriterLoop(); });
}

TDBAudit::~TDBAudit() {
  {
    // Set under the lock so that the writer cannot check its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(FQueueLock);
    FStopping = true;
  }
  FQueueChanged.notify_all();
  // Joined with the lock released, because the writer needs it to take the remaining entries and
  // leave its loop.
  if (FWriter.joinable()) FWriter.join();
}

std::string TDBAudit::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBAudit.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  try {
    if (IsPostgreSQL()) {
      UpgradePostgreSqlSchema({[&] {
        Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, false);  // the user names' type
        Execute(CreateTableSQL(EDBBackend::PostgreSQL), {}, false);
      }});
    } else {
      Execute(CreateTableSQL(EDBBackend::SQLite), {}, false);
    }
    // Needs the table to exist. Repeating it at a later connect does nothing, thanks to IF NOT
    // EXISTS.
    for (const char* sql : kCreateIndexes) Execute(sql, {}, false);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

bool TDBAudit::Add(AuditStructRecord aRecord) {
  {
    std::lock_guard lock(FQueueLock);
    if (FQueue.size() >= kMaxQueued) {
      // Told once per run of drops, not per entry.
      if (FDropped++ == 0) WriteDebugLine(ESL_Error, "TDBAudit.Add: the writer is behind; audit entries are dropped");
      return false;
    }
    // The first entry accepted after a run of drops reports the total: three refusals give one
    // "behind" line at the first and "3 audit entries were dropped" here.
    if (FDropped > 0) {
      WriteDebugLine(ESL_Error, fmt::format("TDBAudit.Add: {} audit entries were dropped", FDropped));
      FDropped = 0;
    }
    FQueue.push_back(std::move(aRecord));
    // Counts accepted entries only. A dropped one counted here would never reach FWritten, and
    // Flush would wait forever.
    ++FQueued;
  }
  FQueueChanged.notify_one();
  return true;
}

void TDBAudit::Flush() {
  std::unique_lock lock(FQueueLock);
  // Fixed before the wait, so entries added later do not prolong it. With FQueued at 12 and
  // FWritten at 9 the call returns once FWritten reaches 12, however many follow.
  const std::uint64_t target = FQueued;
  FWrittenChanged.wait(lock, [&] { return FWritten >= target; });
}

void TDBAudit::WriterLoop() {
  std::unique_lock lock(FQueueLock);
  for (;;) {
    // A stop request alone does not end the loop: while entries remain the writer takes another
    // round.
    FQueueChanged.wait(lock, [&] { return FStopping || !FQueue.empty(); });
    if (FQueue.empty()) return;  // stopping, and everything is written
    // Everything queued while the last batch was written goes in one transaction.
    std::vector<AuditStructRecord> batch;
    // Leaves FQueue empty, so kMaxQueued limits the entries still waiting and not those being
    // written.
    batch.swap(FQueue);
    lock.unlock();
    WriteBatch(batch);
    lock.lock();
    // Counted after a failed write too, since WriteBatch logs the failure and does not retry;
    // otherwise Flush would hang on entries that are gone.
    FWritten += batch.size();
    FWrittenChanged.notify_all();
  }
}

void TDBAudit::WriteBatch(const std::vector<AuditStructRecord>& aBatch) {
  try {
    // A failure at one record ends the loop, and the log line below reports the whole batch as not
    // written.
    Transaction([&] {
      TStatement& insert = Cached(InsertSQL());
      for (const AuditStructRecord& record : aBatch) {
        TStatementUse use(insert);
        BindDescribedRecord(insert, record);
        RetryStep(insert);
      }
    });
  } catch (const std::exception& e) {
    LogFailure(fmt::format("TDBAudit.Write ({} entries not written)", aBatch.size()), e);
  }
}

AuditArray TDBAudit::Get(TDateTime aFromUTC, TDateTime aToUTC, std::string_view aUser, std::int64_t aLimit) {
  WriteDebugLine(ESL_Debug, "TDBAudit.Get");
  Flush();
  return GuardedCall(
      "TDBAudit.Get",
      [&] {
        std::string where = fmt::format("WHERE AuditTime BETWEEN {} AND {}", FormatJulian(DateTimeToJulian(aFromUTC)),
                                        FormatJulian(DateTimeToJulian(aToUTC)));
        std::vector<TDBValue> params;
        if (!aUser.empty()) {
          where += " AND Username=?";
          params.emplace_back(aUser);
        }
        // The row number breaks ties between entries of the same instant: they stay in the
        // order they were written.
        const std::string select = "SELECT " + ColumnList() + ", rowid AS Seq FROM VLMAudit " + where;
        std::string sql;
        if (aLimit < 1) {
          sql = select + " ORDER BY AuditTime ASC, Seq ASC";
        } else {
          // One row beyond the limit is asked for to notice that the range holds more: a limit of
          // 100 over 250 entries reads the newest 101. At the largest 64-bit value nothing is
          // added, because the sum would overflow.
          const std::int64_t rows = aLimit < std::numeric_limits<std::int64_t>::max() ? aLimit + 1 : aLimit;
          // The inner query has to sort downwards for LIMIT to keep the newest rows; the outer one
          // turns them back into ascending order. Seq is named inside so that the outer query can
          // sort by it.
          sql = fmt::format(
              "SELECT * FROM ({} ORDER BY AuditTime DESC, Seq DESC LIMIT {}) AS newest ORDER BY AuditTime ASC, Seq ASC",
              select, rows);
        }
        AuditArray result;
        Query(
            sql, params,
            [&](const TStatement& row) {
              AuditStructRecord record;
              ReadDescribedRecord(row, record);
              // Tested before the record is added, so it holds for row aLimit + 1 alone: with a
              // limit of 2 the third row gets the marker.
              if (aLimit > 0 && result.Count() == aLimit) record.Outcome = kLimitMarker;
              result.Add(std::move(record));
            },
            false);
        return result;
      },
      LogAndRaise);
}

void TDBAudit::DeleteOlderThanDays(std::int64_t aDays, TDateTime aNowUTC) {
  WriteDebugLine(ESL_Debug, "TDBAudit.DeleteOlderThanDays");
  GuardedCall(
      "TDBAudit.DeleteOlderThanDays",
      [&] {
        // Julian values count days, so subtracting 30 gives the same time of day 30 days earlier.
        // An entry exactly at that instant is kept.
        Execute("DELETE FROM VLMAudit WHERE AuditTime < ?;", {DateTimeToJulian(aNowUTC) - static_cast<double>(aDays)});
      },
      LogAndRaise);
}

// ---------------------------------------------------------------------------------------

void TDBAudit2::Add(AuditStructRecord aRecord) noexcept {
  try {
    // The pointer held here keeps the store alive until its Add returns, even when DBDisconnect
    // runs meanwhile.
    if (auto store = gAudit.Get()) {
      store->Add(std::move(aRecord));
      return;
    }
    WriteDebugPair(ESL_Error, "TDBAudit2.Add: the audit trail is not connected; not recorded", aRecord.FunctionName);
  } catch (...) {
    // Recording never fails the call it records (memory only can fail here).
  }
}

AuditArray TDBAudit2::Get(TDateTime aFromUTC, TDateTime aToUTC, std::string_view aUser, std::int64_t aLimit) {
  WriteDebugLine(ESL_Debug, "TDBAudit2.Get");
  return gAudit.Require(kAuditFile)->Get(aFromUTC, aToUTC, aUser, aLimit);
}

void TDBAudit2::DeleteOlderThanDays(std::int64_t aDays) {
  WriteDebugLine(ESL_Debug, "TDBAudit2.DeleteOlderThanDays");
  gAudit.Require(kAuditFile)->DeleteOlderThanDays(aDays, NowUTC());
}

namespace DBAudit {

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBAudit.DBConnect");
  aError = gAudit.Connect();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBAudit.DBDisconnect");
  gAudit.Disconnect();
}

std::shared_ptr<TDBAudit> Instance() { return gAudit.Get(); }

}  // namespace DBAudit

}  // namespace vlm
