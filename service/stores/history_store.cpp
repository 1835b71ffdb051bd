#include "service/stores/history_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "common/datetime.h"
#include "common/json_text.h"
#include "model/fields.h"
#include "model/json.h"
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

struct TColumn {
  std::string_view Name;
  EColumnKind Kind = EColumnKind::Text;
  bool NullWhenEmpty = false;  // text stored as NULL when empty, time as NULL unless > 1.0
  std::string Definition;      // SQL type and constraints
};

// The storage rules that differ from a field type's default.
constexpr std::array<std::string_view, 2> kCaseInsensitive{"LoginUsername", "ProfileName"};
constexpr std::array<std::string_view, 3> kTextsNullWhenEmpty{"RunAsPartOfGroup", "ErrMsg", "CloudContainer"};
constexpr std::array<std::string_view, 2> kTimesNullWhenNotSet{"ProfileStartTime", "GroupStartTime"};
// Added to the table after its first release: old rows hold NULL there.
constexpr std::array<std::string_view, 1> kNullableNumbers{"CloudType"};

template <size_t N>
bool Among(const std::array<std::string_view, N>& aNames, std::string_view aName) {
  return std::find(aNames.begin(), aNames.end(), aName) != aNames.end();
}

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
          column.Definition = Among(kCaseInsensitive, column.Name) ? "TEXT COLLATE NOCASE NOT NULL"
                              : column.NullWhenEmpty               ? "TEXT"
                                                                   : "TEXT NOT NULL";
          break;
        case EColumnKind::Time:
          column.NullWhenEmpty = Among(kTimesNullWhenNotSet, column.Name);
          column.Definition = column.NullWhenEmpty ? "DOUBLE" : "DOUBLE NOT NULL";
          break;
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
    if (i > 0) text += (i % 6 == 0) ? ",\r\n" : ", ";
    text += columns[i].Name;
  }
  return text;
}

// The table in each back end's words: on PostgreSQL the column types are its own and
// the names folded to lower case (see TDescribedTable::CreateSQL).
std::string MakeCreateTableSQL(EDBBackend aBackend) {
  std::string text = "CREATE TABLE IF NOT EXISTS VLMHistory (\r\n";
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

const std::string& CreateTableSQL(EDBBackend aBackend) {
  static const std::string sqlite = MakeCreateTableSQL(EDBBackend::SQLite);
  static const std::string postgreSql = MakeCreateTableSQL(EDBBackend::PostgreSQL);
  return aBackend == EDBBackend::PostgreSQL ? postgreSql : sqlite;
}

const std::string& InsertSQL() {
  static const std::string sql = [] {
    std::string placeholders;
    for (size_t i = 0; i < Columns().size(); ++i) placeholders += i > 0 ? ", ?" : "?";
    return "INSERT INTO VLMHistory (" + ColumnList() + ") VALUES (" + placeholders + ");";
  }();
  return sql;
}

const std::string& SelectList() {
  static const std::string text = "SELECT " + ColumnList() + " \r\n";
  return text;
}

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

void BindRecord(TStatement& aStmt, const HistoryStructRecord& aRecord) {
  const auto& columns = Columns();
  BindDescribedRecord(aStmt, aRecord, [&](size_t aField) { return columns[aField].NullWhenEmpty; });
}

// An absent time reads as 1.0, the "not set" value.
void ReadRecord(const TStatement& aRow, HistoryStructRecord& aRecord) { ReadDescribedRecord(aRow, aRecord); }

// The most rows a listing's text reserves room for at once.
constexpr std::int64_t kMaxReservedRows = 20000;

TStoreInstance<TDBHistory> gHistory;

}  // namespace

TDBHistory::TDBHistory() : TDBBase(kHistoryFile) {
  AllowPostgreSQL();
  // Listings of many rows read beside the commits of new rows instead of between them
  // (SQLite: a second connection to the file; PostgreSQL reads beside its writes anyway).
  KeepReadingConnection();
  static_assert(kColumnCount == 58, "VLMHistory keeps the 58 fields of a run report");
}

TDBHistory::~TDBHistory() { StopGroupCommits(); }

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
  return {};
}

std::string TDBHistory::AddHistory(const HistoryStruct& Details) {
  return WaitFor<std::string>([&](TThen<std::string> aThen) { AddHistory(Details, std::move(aThen)); });
}

void TDBHistory::AddHistory(const HistoryStruct& Details, TThen<std::string> aThen) {
  WriteDebugLine(ESL_Debug, "TDBHistory.AddHistory");
  GroupedWriteThen([this, record = Details.Item] { InsertOne(record); },
                   [then = std::move(aThen)](std::exception_ptr aFailure) {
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

void TDBHistory::InsertOne(const HistoryStructRecord& aRecord) {
  auto lock = Lock();
  TStatement& insert = Cached(InsertSQL());
  TStatementUse use(insert);
  BindRecord(insert, aRecord);
  RetryStep(insert);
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
        DeleteWhere("VLMHistory", where, params);
      },
      LogAndRaise);
}

// The listing's statement and parameters (see GetHistory).
TDBHistory::TListing TDBHistory::ListingSQL(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                            std::string_view LoginUsername, std::string_view Profilename) {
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
    listing.sql = SelectList() + "FROM VLMHistory WHERE " + filter + between + ";";
  } else if (aLimit < 1) {
    listing.sql = SelectList() + "FROM VLMHistory WHERE " + between + ";";
  } else {
    const std::int64_t rows = aLimit < std::numeric_limits<std::int64_t>::max() ? aLimit + 1 : aLimit;
    listing.sql = "SELECT * FROM (" + SelectList() + "FROM VLMHistory WHERE " + between +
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
        const TListing listing = ListingSQL(aLimit, TimeOffset, TimeType, LoginUsername, Profilename);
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
        const TListing listing = ListingSQL(aLimit, TimeOffset, TimeType, LoginUsername, Profilename);
        // Each row is read into the same record and written into the same small buffer,
        // which goes into the listing (escaped, when asked) before the next row is read.
        std::string row;
        json_detail::TWriter writer{row, {}};
        HistoryStructRecord record;
        std::int64_t count = 0;
        const auto append = [&](std::string_view aText) {
          if (aEscaped)
            AppendEscapedJSONText(aOut, aText);
          else
            aOut.append(aText);
        };
        append("{\"FItems\":[");
        Reading().Query(
            listing.sql, listing.params,
            [&](const TStatement& aRow) {
              ReadRecord(aRow, record);
              if (aLimit > 0 && count == aLimit) record.ErrMsg = kLimitMarker;
              row.clear();
              if (count > 0) row.push_back(',');
              json_detail::WriteValue(writer, record);
              // Room for the rest, sized by the first row, so that a long listing is not
              // copied while it grows.
              if (count == 0 && aLimit > 0)
                aOut.reserve(aOut.size() +
                             (row.size() * (aEscaped ? 5 : 4) / 4 + 64) *
                                 static_cast<std::size_t>(std::min<std::int64_t>(aLimit, kMaxReservedRows)));
              append(row);
              ++count;
            },
            false);
        append("]}");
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
        Reading().Query(aSQL, {}, [&](const TStatement& row) {
          Item item;
          item.*aField = row.ColumnText(0);
          result.Add(std::move(item));
        });
        return result;
      },
      LogAndRaise);
}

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

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBHistory.DBConnect");
  aError = gHistory.Connect();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBHistory.DBDisconnect");
  gHistory.Disconnect();
}

std::shared_ptr<TDBHistory> Instance() { return gHistory.Get(); }

}  // namespace DBHistory

}  // namespace vlm
