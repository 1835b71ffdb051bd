#include "service/stores/history_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/datetime.h"
#include "common/json_text.h"
#include "model/fields.h"
#include "model/json.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/stores/described_rows.h"
#include "service/stores/fleet_health.h"
#include "service/stores/guarded_call.h"
#include "service/stores/status_store.h"
#include "service/stores/time_window.h"

namespace vlm {
namespace {

constexpr const char* kHistoryFile = "history.db";

// How each column of VLMHistory is stored; the columns themselves are the fields of
// HistoryStructRecord.
enum class EColumnKind { Text, Int32, Int64, Bool, Time };

// Columns() fills one of these per record field, in field order, so an index into that list is
// also the field's index.
struct TColumn {
  std::string_view Name;
  EColumnKind Kind = EColumnKind::Text;
  bool NullWhenEmpty = false;  // text stored as NULL when empty, time as NULL unless > 1.0
  std::string Definition;      // SQL type and constraints
};

// The storage rules that differ from a field type's default.
constexpr std::array<std::string_view, 2> kCaseInsensitive{"LoginUsername", "ProfileName"};
// These columns must stay nullable in the table, because BindRecord stores an empty text here as
// NULL.
constexpr std::array<std::string_view, 3> kTextsNullWhenEmpty{"RunAsPartOfGroup", "ErrMsg", "CloudContainer"};
constexpr std::array<std::string_view, 2> kTimesNullWhenNotSet{"ProfileStartTime", "GroupStartTime"};
// Added to the table after its first release: old rows hold NULL there.
constexpr std::array<std::string_view, 1> kNullableNumbers{"CloudType"};

// Compares exactly, case included. A name spelled differently from its field descriptor is simply
// not found, and the column silently gets the default storage rule.
template <size_t N>
bool Among(const std::array<std::string_view, N>& aNames, std::string_view aName) {
  return std::find(aNames.begin(), aNames.end(), aName) != aNames.end();
}

// Maps a field's C++ type to its storage kind at compile time. The assertion depends on F, so it
// only fires when a field of an unlisted type is really instantiated.
template <class F>
constexpr EColumnKind KindOf() {
  if constexpr (std::is_same_v<F, std::string>)
    return EColumnKind::Text;
  else if constexpr (std::is_same_v<F, bool>)
    return EColumnKind::Bool;
  else if constexpr (std::is_same_v<F, TDateTime>)
    return EColumnKind::Time;
  else if constexpr (std::is_same_v<F, std::int32_t>)
    return EColumnKind::Int32;
  else if constexpr (std::is_same_v<F, std::int64_t>)
    return EColumnKind::Int64;
  else
    static_assert(!sizeof(F), "a history field of a type the store cannot keep");
}

using THistoryFields = RecordFields<HistoryStructRecord>;
constexpr size_t kColumnCount = kRecordFieldCount<HistoryStructRecord>;

// Built once, on the first call, and shared from then on. A text field named in no list becomes
// "TEXT NOT NULL", the text ErrMsg becomes "TEXT", and the number CloudType becomes "INTEGER".
const std::vector<TColumn>& Columns() {
  static const std::vector<TColumn> columns = [] {
    std::vector<TColumn> list;
    ForEachFieldDescriptor<HistoryStructRecord>([&](auto D) {
      using F = std::remove_cvref_t<decltype(std::declval<HistoryStructRecord&>().*D.pointer)>;
      TColumn column;
      column.Name = D.name;
      column.Kind = KindOf<F>();
      switch (column.Kind) {
        case EColumnKind::Text:
          column.NullWhenEmpty = Among(kTextsNullWhenEmpty, column.Name);
          // The case-insensitive rule wins over the nullable one. A column in both lists would be
          // declared NOT NULL and yet be bound as NULL when empty, so keep the two lists apart.
          column.Definition = Among(kCaseInsensitive, column.Name) ? "TEXT COLLATE NOCASE NOT NULL"
                              : column.NullWhenEmpty               ? "TEXT"
                                                                   : "TEXT NOT NULL";
          break;
        case EColumnKind::Time:
          column.NullWhenEmpty = Among(kTimesNullWhenNotSet, column.Name);
          column.Definition = column.NullWhenEmpty ? "DOUBLE" : "DOUBLE NOT NULL";
          break;
        // Bool, Int32 and Int64 all share the INTEGER type; only the nullability differs.
        default:
          column.Definition = Among(kNullableNumbers, column.Name) ? "INTEGER" : "INTEGER NOT NULL";
          break;
      }
      list.push_back(std::move(column));
    });
    return list;
  }();
  return columns;
}

// The column names separated by ", ", with a line break after every few.
std::string ColumnList() {
  std::string text;
  const auto& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    // Breaks the line before the names at index 6, 12, 18 and so on, which gives six names to a
    // line. To SQL the break is just white space.
    if (i > 0) text += (i % 6 == 0) ? ",\r\n" : ", ";
    text += columns[i].Name;
  }
  return text;
}

// The table in each back end's words: on PostgreSQL the column types are its own and
// the names folded to lower case (see TDescribedTable::CreateSQL).
std::string MakeCreateTableSQL(EDBBackend aBackend, std::string_view aTable = "VLMHistory") {
  std::string text = fmt::format("CREATE TABLE IF NOT EXISTS {} (\r\n", aTable);
  const auto& columns = Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) text += ",\r\n";
    if (aBackend == EDBBackend::PostgreSQL)
      text += fmt::format("\"{}\" {}", PostgreSqlColumnName(columns[i].Name),
                          PostgreSqlColumnDefinition(columns[i].Definition));
    else
      text += fmt::format("\"{}\" {}", columns[i].Name, columns[i].Definition);
  }
  return text + "\r\n)";
}

// Both texts are made on the first call, whichever back end is asked for, and the references stay
// valid for the life of the process.
const std::string& CreateTableSQL(EDBBackend aBackend) {
  static const std::string sqlite = MakeCreateTableSQL(EDBBackend::SQLite);
  static const std::string postgreSql = MakeCreateTableSQL(EDBBackend::PostgreSQL);
  return aBackend == EDBBackend::PostgreSQL ? postgreSql : sqlite;
}

// The staging table (SQLite only): the same columns, no secondary index.
const std::string& CreateStagingTableSQL() {
  static const std::string sql = MakeCreateTableSQL(EDBBackend::SQLite, kHistoryStagingTable);
  return sql;
}

// One placeholder per column, in the order of ColumnList: three columns would give "?, ?, ?".
// BindRecord fills them by the same index.
const std::string& InsertSQL() {
  static const std::string sql = [] {
    std::string placeholders;
    for (size_t i = 0; i < Columns().size(); ++i) placeholders += i > 0 ? ", ?" : "?";
    return "INSERT INTO VLMHistory (" + ColumnList() + ") VALUES (" + placeholders + ");";
  }();
  return sql;
}

// Ends in white space, so that a FROM clause can be appended directly.
const std::string& SelectList() {
  static const std::string text = "SELECT " + ColumnList() + " \r\n";
  return text;
}

// A staged row takes the next row number of both tables, so that it keeps its place among
// the rows of VLMHistory when it is moved there.
const std::string& StagedInsertSQL() {
  static const std::string sql = [] {
    std::string placeholders;
    for (size_t i = 0; i < Columns().size(); ++i) placeholders += ", ?";
    return fmt::format(
        "INSERT INTO {0} (rowid, {1}) VALUES (max(coalesce((SELECT max(rowid) FROM VLMHistory), 0), "
        "coalesce((SELECT max(rowid) FROM {0}), 0)) + 1{2});",
        kHistoryStagingTable, ColumnList(), placeholders);
  }();
  return sql;
}

// The moves of staged rows: the row number of the last of the oldest aMaxRows (parameter:
// aMaxRows - 1), then the rows up to it into VLMHistory (of the columns the staging table
// has) and out of the staging table.
std::string LastOfOldestSQL() {
  return fmt::format(
      "SELECT coalesce((SELECT rowid FROM {0} ORDER BY rowid LIMIT 1 OFFSET ?), (SELECT max(rowid) FROM {0}))",
      kHistoryStagingTable);
}
std::string MoveSQL(const std::vector<std::string>& aColumns) {
  std::string names;
  for (const std::string& column : aColumns) names += ", \"" + column + "\"";
  return fmt::format("INSERT INTO VLMHistory (rowid{1}) SELECT rowid{1} FROM {0} WHERE rowid <= ? ORDER BY rowid",
                     kHistoryStagingTable, names);
}
std::string DeleteMovedSQL() { return fmt::format("DELETE FROM {} WHERE rowid <= ?", kHistoryStagingTable); }

// What a read that cannot wait for the staged rows reads instead of VLMHistory: both
// tables, under the name of VLMHistory.
const std::string& BothTables() {
  static const std::string text = fmt::format(
      "(SELECT {1} FROM VLMHistory UNION ALL SELECT {1} FROM {0}) AS VLMHistory", kHistoryStagingTable, ColumnList());
  return text;
}

// Staging: the calls in flight from which a new row is staged, the staged rows from which
// the mover moves them while writes go on, the rows a move takes in one transaction (the
// time it holds the store's lock), and how long the writes pause before the mover moves
// fewer.
constexpr std::int32_t kStageAt = 8;
constexpr std::int64_t kMoveAt = 4096;
constexpr std::int64_t kMoveChunk = 2048;
constexpr std::chrono::milliseconds kMovePause{10};
// A read moves the staged rows first, and waits for that: for this long after a read, new
// rows go into VLMHistory directly, so that reads that come often neither wait for moves
// nor make every group of rows take two commits.
constexpr std::chrono::milliseconds kReadersQuiet{1000};

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Unquoted names let the same texts serve both back ends: PostgreSQL folds them to lower case, and
// SQLite ignores their case.
constexpr std::array<const char*, 3> kCreateIndexes{
    "CREATE INDEX IF NOT EXISTS VLMHistoryUsernameIndex ON VLMHistory(LoginUsername)",
    "CREATE INDEX IF NOT EXISTS VLMHistoryProfileNameIndex ON VLMHistory(ProfileName)",
    "CREATE INDEX IF NOT EXISTS VLMHistoryThreadStartTimeIndex ON VLMHistory(ThreadStartTime)",
};

// PostgreSQL, version 2: what the nodes of one database follow each other's runs by
// (THealthFollower, fleet_health.h). The rows are numbered one value at a time (no cache
// per connection), so the numbers follow the order in which the inserts ran; every
// delete statement (also one that finds nothing) counts up VLMHistoryDeletes in its own
// transaction.
constexpr std::array<const char*, 5> kPgFollowedHistory{
    "ALTER TABLE VLMHistory ADD COLUMN rowid BIGINT GENERATED ALWAYS AS IDENTITY (CACHE 1)",
    "CREATE UNIQUE INDEX VLMHistoryRowidIndex ON VLMHistory(rowid)",
    "CREATE TABLE VLMHistoryDeletes (Id INTEGER PRIMARY KEY NOT NULL, Deletes BIGINT NOT NULL)",
    "CREATE FUNCTION vlm_history_deleted() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO "
    "VLMHistoryDeletes (Id, Deletes) VALUES (1, 1) ON CONFLICT (Id) DO UPDATE SET Deletes = VLMHistoryDeletes.Deletes "
    "+ 1; RETURN NULL; END $$",
    "CREATE TRIGGER VLMHistoryDeleted AFTER DELETE OR TRUNCATE ON VLMHistory FOR EACH STATEMENT EXECUTE FUNCTION "
    "vlm_history_deleted()",
};

// The callback tells the binder, by field index, which empty values go in as NULL. This relies on
// Columns() and the record's descriptors having the same order.
void BindRecord(TStatement& aStmt, const HistoryStructRecord& aRecord) {
  const auto& columns = Columns();
  BindDescribedRecord(aStmt, aRecord, [&](size_t aField) { return columns[aField].NullWhenEmpty; });
}

// An absent time reads as 1.0, the "not set" value.
void ReadRecord(const TStatement& aRow, HistoryStructRecord& aRecord) { ReadDescribedRecord(aRow, aRecord); }

// The most rows a listing's text reserves room for at once.
constexpr std::int64_t kMaxReservedRows = 20000;

// A row's JSON (json_detail::WriteValue of the record) as the inside of a JSON string,
// written field by field into the listing: the keys escaped once for every row, each
// text escaped after it is written, numbers and Booleans as they are written (they hold
// no quote nor backslash). The same bytes as the row's JSON escaped as a whole, without
// a second pass over all of it.
class TEscapedRowWriter {
 public:
  explicit TEscapedRowWriter(std::string& aOut) : FOut{aOut, {}} {}

  void Write(const HistoryStructRecord& aRecord) {
    const auto& keys = EscapedKeys();
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kColumnCount>>([&](auto I) {
      using D = boost::mp11::mp_at_c<THistoryFields, I>;
      const auto& value = aRecord.*D::pointer;
      FOut.out.append(keys[I]);
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
        FText.clear();
        json_detail::WriteValue(FTextWriter, value);
        AppendEscapedJSONText(FOut.out, FText);
      } else {
        json_detail::WriteValue(FOut, value);
      }
    });
    FOut.out.push_back('}');
  }

 private:
  static const std::array<std::string, kColumnCount>& EscapedKeys() {
    static const auto keys = [] {
      std::array<std::string, kColumnCount> escaped;
      const auto& plain = json_detail::MemberKeys<HistoryStructRecord>();
      for (size_t i = 0; i < kColumnCount; ++i) AppendEscapedJSONText(escaped[i], plain[i]);
      return escaped;
    }();
    return keys;
  }

  json_detail::TWriter FOut;
  std::string FText;
  json_detail::TWriter FTextWriter{FText, {}};
};

// The single store behind TDBHistory2 and the DBHistory functions.
TStoreInstance<TDBHistory> gHistory;

}  // namespace

TDBHistory::TDBHistory() : TDBBase(kHistoryFile) {
  AllowPostgreSQL();
  // Listings read beside the commits of new rows instead of between them, and beside
  // each other (SQLite: reading connections to the file, one for each listing that runs
  // at once; PostgreSQL reads beside its writes anyway).
  KeepReadingConnection();
  // Adding or removing a record field stops the build here. Besides this number, a new field needs
  // an upgrade step in Connect, since existing tables do not gain the column by themselves.
  static_assert(kColumnCount == 58, "VLMHistory keeps the 58 fields of a run report");
}

TDBHistory::~TDBHistory() {
  StopGroupCommits();
  StopMover();
  if (!FStaging) return;
  // A normal stop leaves every row in VLMHistory, and the file with the tables it had.
  if (!MoveStagedRows()) return;
  try {
    Execute(fmt::format("DROP TABLE IF EXISTS {}", kHistoryStagingTable), {}, false);
  } catch (const std::exception&) {
    // Logged; made again at the next start.
  }
}

std::string TDBHistory::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBHistory.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  try {
    if (IsPostgreSQL()) {
      // The tables were born with the cloud columns: none of the file upgrades below.
      const auto tables = [&] {
        Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, false);  // the names' type
        Execute(CreateTableSQL(EDBBackend::PostgreSQL), {}, false);
        for (const char* sql : kCreateIndexes) Execute(sql, {}, false);
      };
      const auto followed = [&] {
        for (const char* sql : kPgFollowedHistory) Execute(sql, {}, false);
      };
      UpgradePostgreSqlSchema({tables, followed});
      return {};
    }
    if (aCreateTables || FCreateTables) {
      Execute(CreateTableSQL(EDBBackend::SQLite), {}, false);
      for (const char* sql : kCreateIndexes) Execute(sql, {}, false);
    }
    if (IndexExists("VLMHistoryIndex")) Execute("DROP INDEX IF EXISTS VLMHistoryIndex", {}, false);
    if (!ColumnExists("VLMHistory", "CloudType"))
      Execute("ALTER TABLE VLMHistory ADD COLUMN CloudType INTEGER", {}, false);
    if (!ColumnExists("VLMHistory", "CloudContainer"))
      Execute("ALTER TABLE VLMHistory ADD COLUMN CloudContainer TEXT", {}, false);
  } catch (const std::exception& e) {
    return e.what();
  }
  ConnectStaging();
  return {};
}

void TDBHistory::ConnectStaging() {
  // A staged commit costs little more than its sync: the next group commits as soon as the
  // last is done, with the rows that came meanwhile, instead of waiting for the callers of
  // the last group to come back (they do so one round trip after their answers), so that
  // one group's round trip overlaps the next one's commit.
  CommitGroupsAtOnce();
  StopMover();
  FStaging = false;
  const std::string mode = TServiceSettings::ReadText(kTestHistoryStagingSetting).value_or("");
  const bool onDemand = mode == "always" || mode == "hold";
  FStageAt = onDemand ? 1 : kStageAt;
  FMoveAt = onDemand ? std::numeric_limits<std::int64_t>::max() : kMoveAt;
  FMoveOnPause = !onDemand;
  FHoldMoves = mode == "hold";
  const auto stagingColumns = [this] {
    std::vector<std::string> names;
    Query(
        fmt::format("PRAGMA table_info({})", kHistoryStagingTable), {},
        [&](const TStatement& aRow) { names.push_back(aRow.ColumnText(1)); }, false);
    return names;
  };
  std::vector<std::string> current;
  for (const TColumn& column : Columns()) current.emplace_back(column.Name);
  try {
    auto lock = Lock();
    Execute(CreateStagingTableSQL(), {}, false);
    std::vector<std::string> columns = stagingColumns();
    FMoveSQL = MoveSQL(columns);
    FStagedRows = QueryInt64(fmt::format("SELECT count(*) FROM {}", kHistoryStagingTable));
    // Rows a killed process left staged (of the columns the table had then).
    if (FStagedRows.load() > 0 && !MoveStagedRows()) {
      // Rows of a staging table with other columns cannot be read beside VLMHistory: they
      // wait for the next start (the failure is logged), and new rows go into VLMHistory.
      if (columns != current) return;
      FStaging = true;
      return;
    }
    if (columns != current) {
      Execute(fmt::format("DROP TABLE {}", kHistoryStagingTable), {}, false);
      Execute(CreateStagingTableSQL(), {}, false);
      FMoveSQL = MoveSQL(current);
    }
    // Prepared now, so that the trace of a call that stages or moves rows stays as it was.
    Cached(StagedInsertSQL());
    Cached(FMoveSQL);
    Cached(LastOfOldestSQL());
    Cached(DeleteMovedSQL());
    FStaging = true;
  } catch (const std::exception& e) {
    // Without the table every row goes into VLMHistory.
    LogFailure("TDBHistory.Connect", e);
    return;
  }
  if (FMoveOnPause || FMoveAt < std::numeric_limits<std::int64_t>::max()) {
    std::lock_guard guard(FMoverLock);
    FMoverStop = false;
    FMover = std::thread([this] { MoverThread(); });
  }
}

std::int64_t TDBHistory::MoveOnce(std::int64_t aMaxRows) {
  auto lock = Lock();
  std::int64_t moved = 0;
  Transaction([&] {
    std::optional<std::int64_t> last;
    Query(LastOfOldestSQL(), {TDBValue(static_cast<long long>(aMaxRows - 1))}, [&](const TStatement& aRow) {
      if (!aRow.IsNull(0)) last = aRow.ColumnInt64(0);
    });
    if (!last) return;
    Execute(FMoveSQL, {TDBValue(static_cast<long long>(*last))});
    moved = Execute(DeleteMovedSQL(), {TDBValue(static_cast<long long>(*last))});
    if (FHoldMoves) {
      WriteDebugLine(ESL_Debug, "TDBHistory.MoveStaged: held before its commit");
      std::mutex never;
      std::condition_variable forever;
      std::unique_lock wait(never);
      forever.wait(wait, [] { return false; });
    }
  });
  // Under the store's lock nothing was staged meanwhile.
  if (moved < aMaxRows)
    FStagedRows = 0;
  else
    FStagedRows = std::max<std::int64_t>(1, FStagedRows.load() - moved);
  FMoveFailed = false;
  return moved;
}

bool TDBHistory::MoveWhileIdle(bool aAll) {
  while (FStagedRows.load() > 0) {
    if (!aAll && FAddsInFlight.load() > 0 && FStagedRows.load() < FMoveAt) return true;
    try {
      MoveOnce(kMoveChunk);
    } catch (const std::exception& e) {
      if (!FMoveFailed.exchange(true)) LogFailure("TDBHistory.MoveStaged", e);
      return false;
    }
  }
  return true;
}

bool TDBHistory::MoveStagedRows() { return MoveWhileIdle(true); }

bool TDBHistory::ReadBoth() {
  if (!FStaging) return false;
  FLastRead = SteadyNow();
  if (FStagedRows.load() == 0) return false;
  // A move that failed is tried again once something changed (a row stored, a delete).
  if (FMoveFailed.load()) return true;
  return !MoveStagedRows();
}

void TDBHistory::WakeMover() {
  { std::lock_guard guard(FMoverLock); }
  FMoverWake.notify_one();
}

void TDBHistory::MoverThread() {
  std::unique_lock lock(FMoverLock);
  const auto due = [this] {
    if (FMoveFailed.load() || FStagedRows.load() == 0) return false;
    return FStagedRows.load() >= FMoveAt || (FMoveOnPause && FAddsInFlight.load() == 0);
  };
  for (;;) {
    FMoverWake.wait(lock, [&] { return FMoverStop || due(); });
    if (FMoverStop) return;
    if (FStagedRows.load() < FMoveAt) {
      // The writes paused: moved once no call came for a moment.
      const std::uint64_t made = FAddsMade.load();
      FMoverWake.wait_for(lock, kMovePause, [&] { return FMoverStop || FStagedRows.load() >= FMoveAt; });
      if (FMoverStop) return;
      if (FAddsMade.load() != made && FStagedRows.load() < FMoveAt) continue;
    }
    lock.unlock();
    MoveWhileIdle(FStagedRows.load() >= FMoveAt || FAddsInFlight.load() == 0);
    lock.lock();
  }
}

void TDBHistory::StopMover() noexcept {
  std::thread mover;
  {
    std::lock_guard guard(FMoverLock);
    FMoverStop = true;
    mover = std::move(FMover);
  }
  FMoverWake.notify_all();
  if (mover.joinable()) mover.join();
}

// Blocks until the overload below has delivered its outcome, and returns that outcome or raises
// its failure.
std::string TDBHistory::AddHistory(const HistoryStruct& Details) {
  return WaitFor<std::string>([&](TThen<std::string> aThen) { AddHistory(Details, std::move(aThen)); });
}

void TDBHistory::AddHistory(const HistoryStruct& Details, TThen<std::string> aThen) {
  WriteDebugLine(ESL_Debug, "TDBHistory.AddHistory");
  FAddsMade.fetch_add(1);
  FAddsInFlight.fetch_add(1);
  GroupedWriteThen([this, record = Details.Item] { InsertOne(record); },
                   [this, then = std::move(aThen)](std::exception_ptr aFailure) {
                     // A stored row may have found room for a move that failed.
                     const bool retry = aFailure == nullptr && FMoveFailed.exchange(false);
                     if ((FAddsInFlight.fetch_sub(1) == 1 && FStagedRows.load() > 0) || retry) WakeMover();
                     then([aFailure] {
                       return GuardedCall(
                           "TDBHistory.AddHistory",
                           [&] {
                             if (aFailure) std::rethrow_exception(aFailure);
                             metrics::Count(metrics::ServiceMetrics().historyRowsAdded);
                             return std::string();
                           },
                           LogWriteFailure);
                     });
                   });
}

bool TDBHistory::StagesNewRow() const {
  if (!FStaging) return false;
  // While staged rows wait, so that no row of VLMHistory takes a row number after a staged one.
  if (FStagedRows.load() > 0) return true;
  if (FAddsInFlight.load() < FStageAt) return false;
  return FStageAt == 1 || SteadyNow() - FLastRead.load() > std::chrono::steady_clock::duration(kReadersQuiet).count();
}

void TDBHistory::InsertOne(const HistoryStructRecord& aRecord) {
  auto lock = Lock();
  const bool staged = StagesNewRow();
  TStatement& insert = Cached(staged ? StagedInsertSQL() : InsertSQL());
  TStatementUse use(insert);
  BindRecord(insert, aRecord);
  RetryStep(insert);
  if (staged && FStagedRows.fetch_add(1) + 1 >= FMoveAt) WakeMover();
}

void TDBHistory::DeleteHistory(std::int64_t TimeOffset, ETimeLevel TimeType, std::string_view LoginUsername,
                               std::string_view Profilename, bool IsPruning) {
  WriteDebugLine(ESL_Debug, "TDBHistory.DeleteHistory");
  GuardedCall(
      "TDBHistory.DeleteHistory",
      [&] {
        const char* unit = TimeUnitWord(TimeType);
        // The offset counted back from now in local time: SQLite's modifiers, or
        // PostgreSQL's interval in the session's time zone, as Julian day numbers.
        static constexpr const char* kRecentWindow =
            "datetime(ThreadStartTime, 'localtime') BETWEEN datetime('now', 'localtime', '-{} {}') AND "
            "datetime('now', 'localtime')";
        static constexpr const char* kPgRecentWindow =
            "ThreadStartTime BETWEEN extract(epoch FROM now() - interval '{} {}') / 86400.0 + 2440587.5 AND "
            "extract(epoch FROM now()) / 86400.0 + 2440587.5";
        std::string where;
        std::vector<TDBValue> params;
        if (IsPruning) {
          where = fmt::format(
              fmt::runtime(SQLFor("datetime(ThreadStartTime, 'localtime') BETWEEN datetime('0.0', 'localtime') "
                                  "AND datetime('now', 'localtime', '-{} {}')",
                                  "ThreadStartTime <= extract(epoch FROM now() - interval '{} {}') / 86400.0 + "
                                  "2440587.5")),
              TimeOffset, unit);
        } else {
          std::string filter;
          if (!LoginUsername.empty()) {
            filter += "LoginUsername=? AND ";
            params.emplace_back(LoginUsername);
          }
          if (!Profilename.empty()) {
            filter += "ProfileName=? AND ";
            params.emplace_back(Profilename);
          }
          where = filter + fmt::format(fmt::runtime(SQLFor(kRecentWindow, kPgRecentWindow)), TimeOffset, unit);
        }
        const bool both = ReadBoth();
        DeleteWhere("VLMHistory", where, params);
        if (both) DeleteWhere(kHistoryStagingTable, where, params);
        // The room a delete made may take the rows a move could not.
        if (both && FMoveFailed.exchange(false)) WakeMover();
      },
      LogAndRaise);
}

// The listing's statement and parameters (see GetHistory).
TDBHistory::TListing TDBHistory::ListingSQL(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                            std::string_view LoginUsername, std::string_view Profilename, bool aBoth) {
  const std::string from = "FROM " + (aBoth ? BothTables() : std::string("VLMHistory"));
  const TTimeWindow window = RecentWindow(TimeOffset, TimeType);
  const std::string between = fmt::format("ThreadStartTime BETWEEN {} AND {}", FormatJulian(window.StartJulian),
                                          FormatJulian(window.EndJulian));
  TListing listing;
  if (!LoginUsername.empty() || !Profilename.empty()) {
    std::string filter;
    if (!LoginUsername.empty()) {
      filter += "LoginUsername=? AND ";
      listing.params.emplace_back(LoginUsername);
    }
    if (!Profilename.empty()) {
      filter += "ProfileName=? AND ";
      listing.params.emplace_back(Profilename);
    }
    listing.sql = SelectList() + from + " WHERE " + filter + between + ";";
  } else if (aLimit < 1) {
    listing.sql = SelectList() + from + " WHERE " + between + ";";
  } else {
    const std::int64_t rows = aLimit < std::numeric_limits<std::int64_t>::max() ? aLimit + 1 : aLimit;
    listing.sql = "SELECT * FROM (" + SelectList() + from + " WHERE " + between +
                  fmt::format(" ORDER BY ThreadStartTime DESC LIMIT {}) AS newest ORDER BY ThreadStartTime ASC", rows);
  }
  return listing;
}

HistoryArray TDBHistory::GetHistory(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                    std::string_view LoginUsername, std::string_view Profilename) {
  WriteDebugLine(ESL_Debug, "TDBHistory.GetHistory");
  return GuardedCall(
      "TDBHistory.GetHistory",
      [&] {
        const TListing listing = ListingSQL(aLimit, TimeOffset, TimeType, LoginUsername, Profilename, ReadBoth());
        HistoryArray result;
        Reading().Query(
            listing.sql, listing.params,
            [&](const TStatement& row) {
              HistoryStructRecord& record = result.Items().emplace_back();
              ReadRecord(row, record);
              if (aLimit > 0 && result.Count() - 1 == aLimit) record.ErrMsg = kLimitMarker;
            },
            false);
        return result;
      },
      LogAndRaise);
}

std::string TDBHistory::GetHistoryJSON(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                       std::string_view LoginUsername, std::string_view Profilename) {
  std::string out;
  AppendHistoryJSON(out, false, aLimit, TimeOffset, TimeType, LoginUsername, Profilename);
  return out;
}

void TDBHistory::AppendHistoryJSON(std::string& aOut, bool aEscaped, std::int64_t aLimit, std::int64_t TimeOffset,
                                   ETimeLevel TimeType, std::string_view LoginUsername, std::string_view Profilename) {
  WriteDebugLine(ESL_Debug, "TDBHistory.GetHistory");
  GuardedCall(
      "TDBHistory.GetHistory",
      [&] {
        const TListing listing = ListingSQL(aLimit, TimeOffset, TimeType, LoginUsername, Profilename, ReadBoth());
        // Each row is read into the same record and written into the listing (escaped,
        // when asked) before the next row is read.
        json_detail::TWriter writer{aOut, {}};
        TEscapedRowWriter escapedWriter(aOut);
        HistoryStructRecord record;
        std::int64_t count = 0;
        aOut.append(aEscaped ? "{\\\"FItems\\\":[" : "{\"FItems\":[");
        Reading().Query(
            listing.sql, listing.params,
            [&](const TStatement& aRow) {
              ReadRecord(aRow, record);
              if (aLimit > 0 && count == aLimit) record.ErrMsg = kLimitMarker;
              const std::size_t start = aOut.size();
              if (count > 0) aOut.push_back(',');
              if (aEscaped)
                escapedWriter.Write(record);
              else
                json_detail::WriteValue(writer, record);
              // Room for the rest, sized by the first row, so that a long listing is not
              // copied while it grows.
              if (count == 0 && aLimit > 0)
                aOut.reserve(aOut.size() + (aOut.size() - start + 64) * static_cast<std::size_t>(std::min<std::int64_t>(
                                                                            aLimit, kMaxReservedRows)));
              ++count;
            },
            false);
        aOut.append("]}");
      },
      LogAndRaise);
}

template <class List, class Item>
List TDBHistory::DistinctNames(std::string_view aOperation, std::string_view aSQL, std::string Item::*aField) {
  WriteDebugLine(ESL_Debug, aOperation);
  return GuardedCall(
      aOperation,
      [&] {
        List result;
        // aSQL reads "FROM VLMHISTORY" at its end.
        const std::string sql =
            ReadBoth() ? std::string(aSQL.substr(0, aSQL.rfind("VLMHISTORY"))) + BothTables() : std::string(aSQL);
        Reading().Query(sql, {}, [&](const TStatement& row) {
          Item item;
          item.*aField = row.ColumnText(0);
          result.Add(std::move(item));
        });
        return result;
      },
      LogAndRaise);
}

// DISTINCT follows the column's case-insensitive comparison, so "Anna" and "anna" come back as one
// name.
UserArray TDBHistory::GetUserNames() {
  return DistinctNames<UserArray>("TDBHistory.GetUserNames", "SELECT DISTINCT LoginUserName \r\nFROM VLMHISTORY",
                                  &UserStructRecord::Username);
}

ProfileArray TDBHistory::GetProfileNames() {
  return DistinctNames<ProfileArray>("TDBHistory.GetProfileNames", "SELECT DISTINCT Profilename \r\nFROM VLMHISTORY",
                                     &ProfileStructRecord::ProfileName);
}

// ---------------------------------------------------------------------------------------

void TDBHistory2::AppendHistoryJSON(std::string& aOut, bool aEscaped, std::int64_t aLimit, std::int64_t TimeOffset,
                                    ETimeLevel TimeType, std::string_view LoginUsername, std::string_view Profilename) {
  WriteDebugLine(ESL_Debug, "TDBHistory2.GetHistory");
  gHistory.Require(kHistoryFile)
      ->AppendHistoryJSON(aOut, aEscaped, aLimit, TimeOffset, TimeType, LoginUsername, Profilename);
}

std::string TDBHistory2::GetHistoryJSON(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                        std::string_view LoginUsername, std::string_view Profilename) {
  WriteDebugLine(ESL_Debug, "TDBHistory2.GetHistory");
  return gHistory.Require(kHistoryFile)->GetHistoryJSON(aLimit, TimeOffset, TimeType, LoginUsername, Profilename);
}

// Waits on this class's own overload, not the store's, so that a run added this way reaches the
// health tracker too.
std::string TDBHistory2::AddHistory(const HistoryStruct& Details) {
  return WaitFor<std::string>([&](TThen<std::string> aThen) { AddHistory(Details, std::move(aThen)); });
}

void TDBHistory2::AddHistory(const HistoryStruct& Details, TThen<std::string> aThen) {
  WriteDebugLine(ESL_Debug, "TDBHistory2.AddHistory");
  gHistory.Require(kHistoryFile)
      ->AddHistory(Details, [then = std::move(aThen),
                             run = THealthRun::FromRecord(Details.Item)](TOutcome<std::string> aStored) {
        then([stored = std::move(aStored), run] {
          std::string result = stored();
          if (result.empty()) FleetHealth::Tracker().AddStored(run);
          return result;
        });
      });
}

void TDBHistory2::DeleteHistory(std::int64_t TimeOffset, ETimeLevel TimeType, std::string_view LoginUsername,
                                std::string_view Profilename, bool IsPruning) {
  WriteDebugLine(ESL_Debug, "TDBHistory2.DeleteHistory");
  // Even a delete that failed half-way may have removed runs.
  struct TMarkHealth {
    // As a destructor this runs after the delete on both ways out, return and exception, so the
    // object must be declared before the call. It only sets the mark; the rebuild itself is left
    // to the next RebuildIfMarked.
    ~TMarkHealth() { FleetHealth::Tracker().MarkForRebuild(); }
  } markHealth;
  gHistory.Require(kHistoryFile)->DeleteHistory(TimeOffset, TimeType, LoginUsername, Profilename, IsPruning);
}

HistoryArray TDBHistory2::GetHistory(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                     std::string_view LoginUsername, std::string_view Profilename) {
  WriteDebugLine(ESL_Debug, "TDBHistory2.GetHistory");
  return gHistory.Require(kHistoryFile)->GetHistory(aLimit, TimeOffset, TimeType, LoginUsername, Profilename);
}

UserArray TDBHistory2::GetUserNames() {
  WriteDebugLine(ESL_Debug, "TDBHistory2.GetUserNames");
  return gHistory.Require(kHistoryFile)->GetUserNames();
}

ProfileArray TDBHistory2::GetProfileNames() {
  WriteDebugLine(ESL_Debug, "TDBHistory2.GetProfileNames");
  return gHistory.Require(kHistoryFile)->GetProfileNames();
}

namespace DBHistory {

// Overwrites aError with the outcome of the connect, so an earlier text in it is lost.
void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBHistory.DBConnect");
  aError = gHistory.Connect();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBHistory.DBDisconnect");
  gHistory.Disconnect();
}

// Whoever holds the returned pointer shares ownership, so the store object outlives a DBDisconnect
// for as long as the pointer is kept.
std::shared_ptr<TDBHistory> Instance() { return gHistory.Get(); }

}  // namespace DBHistory

}  // namespace vlm
