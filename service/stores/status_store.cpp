#include "service/stores/status_store.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/datetime.h"
#include "model/service_settings.h"
#include "common/text.h"
#include "model/errors.h"
#include "service/log/debug_log.h"
#include "service/stores/described_rows.h"
#include "service/stores/guarded_call.h"
#include "service/stores/time_window.h"

namespace vlm {
namespace {

constexpr const char* kStatusFile = "status2.db";

// The CREATE and INSERT statements, the bound values and the reading of rows all derive from this
// one description, so their columns stay in step. The index and the WHERE clauses below name
// StatusDate and StatusLevel literally and have to follow a renaming by hand.
const TDescribedTable<StatusStructRecord>& StatusTable() {
  static const TDescribedTable<StatusStructRecord> table{"VLMStatus2",
                                                         {
                                                             {"StatusDate", "DOUBLE", "StatusTime"},
                                                             {"StatusMessage", "TEXT"},
                                                             {"StatusLevel", "INTEGER"},
                                                         }};
  return table;
}

// Get filters on a StatusDate range, which this index serves.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS VLMStatusStatusDateIndex ON VLMStatus2(StatusDate)";

const std::string& InsertSQL() {
  static const std::string sql = StatusTable().InsertSQL();
  return sql;
}

// The one store behind TDBStatus2 and DBStatus.
TStoreInstance<TDBStatus> gStatus;

bool ValidLevel(EStatusLevels aLevel) { return aLevel >= ESL_Debug && aLevel <= ESL_Critical; }

void CheckLevel(EStatusLevels aLevel) {
  if (!ValidLevel(aLevel))
    throw std::invalid_argument(fmt::format("Invalid status level: {}", static_cast<int>(aLevel)));
}

// ---- the budget of callers without a login ----

thread_local EStatusOrigin tOrigin = EStatusOrigin::Trusted;

// The lock guards the fields below it, so Roll has to be called with it held.
struct TBudget {
  std::mutex lock;
  int perMinute = kDefaultAnonymousStatusPerMinute;
  std::function<StatusBudget::Clock::time_point()> now = StatusBudget::Clock::now;
  StatusBudget::Clock::time_point minuteStart = StatusBudget::Clock::now();
  int used[2] = {0, 0};  // Anonymous, AnonymousAlert
  int dropped = 0;

  // Starts a new minute when the current one has ended; the rows dropped in the minute
  // that ended (0 when it has not ended).
  int Roll() {
    // The next minute starts at the call that notices the end, not at a fixed multiple of 60
    // seconds. With a budget of 60 and 75 anonymous rows, 15 are dropped; the first call a minute
    // or more after the start returns 15 and later ones 0, so one caller alone gets the count to
    // report.
    const auto t = now();
    if (t - minuteStart < std::chrono::minutes(1)) return 0;
    minuteStart = t;
    used[0] = used[1] = 0;
    return std::exchange(dropped, 0);
  }
};

TBudget gBudget;

// Events of LogServerStatus go to the status log while its store is connected.
class TStatusLogSink final : public IServerStatusSink {
 public:
  bool Active() override { return DBStatus::DBActive(); }
  // Goes through TDBStatus2, so an event raised while serving a caller without a login is charged
  // to the budget too.
  void Add(EStatusLevels aLevel, std::string_view aMessage) override { TDBStatus2::AddStatus(aLevel, aMessage); }
};

// Never destroyed: events may still come from other threads while the process ends.
IServerStatusSink& StatusLogSink() {
  static auto* const sink = new TStatusLogSink();
  return *sink;
}

struct TAdmission {
  bool store = true;
  int droppedBefore = 0;  // the summary of the minute that ended, when rows were dropped in it
};

// Decides under the lock but writes nothing, so that no database write happens while other threads
// wait for the budget. Trusted rows roll the minute as well, which lets them bring out a pending
// summary, but they use up no budget.
TAdmission Admit() {
  std::lock_guard lock(gBudget.lock);
  TAdmission admission;
  admission.droppedBefore = gBudget.Roll();
  if (tOrigin == EStatusOrigin::Trusted) return admission;
  // Each kind has its own counter, so a flood of anonymous rows cannot use up the room for the
  // alerts about them. With a budget of 0 the test below fails at once and both kinds are dropped.
  int& used = gBudget.used[tOrigin == EStatusOrigin::Anonymous ? 0 : 1];
  if (used < gBudget.perMinute) {
    ++used;
  } else {
    ++gBudget.dropped;
    admission.store = false;
  }
  return admission;
}

void WriteDroppedSummary(int aDropped) {
  if (aDropped <= 0) return;
  int perMinute = 0;
  {
    // Held only to copy the limit and released before the write below.
    std::lock_guard lock(gBudget.lock);
    perMinute = gBudget.perMinute;
  }
  const std::string summary = fmt::format(
      "{} status messages from callers without a login were not stored in the last minute (at most {} a minute are "
      "kept)",
      aDropped, perMinute);
  // The summary never fails the call whose row happens to come after the minute ended.
  try {
    // Calls the store directly rather than TDBStatus2, so the summary is not charged to the budget
    // and does not enter Admit again.
    gStatus.Require(kStatusFile)->AddStatus(ESL_Warning, summary);
  } catch (const std::exception& e) {
    WriteDebugLine(ESL_Error, fmt::format("StatusBudget: {} ({})", summary, e.what()));
  }
}

}  // namespace

// FPrevious is initialized before the body overwrites tOrigin, so nested scopes unwind to the
// origin they found. The origin is thread-local, so a scope has to end on the thread that began
// it.
TStatusOriginScope::TStatusOriginScope(EStatusOrigin aOrigin) : FPrevious(tOrigin) { tOrigin = aOrigin; }

TStatusOriginScope::~TStatusOriginScope() { tOrigin = FPrevious; }

// Changes only the current origin; the destructor of the enclosing scope still puts back its own
// FPrevious.
void TStatusOriginScope::CallerLoggedIn() { tOrigin = EStatusOrigin::Trusted; }

namespace StatusBudget {

// Rows dropped but not yet summarized are forgotten here. The clock is called with the lock held,
// so it must not call back into the budget.
void Configure(int aRowsPerMinute, std::function<Clock::time_point()> aNow) {
  std::lock_guard lock(gBudget.lock);
  gBudget.perMinute = aRowsPerMinute;
  gBudget.now = std::move(aNow);
  gBudget.minuteStart = gBudget.now();
  gBudget.used[0] = gBudget.used[1] = 0;
  gBudget.dropped = 0;
}

void NoteDropped() {
  int dropped = 0;
  {
    std::lock_guard lock(gBudget.lock);
    // Takes the count through the same Roll as Admit, so a minute's drops are reported by either
    // this call or the next added row, not by both.
    dropped = gBudget.Roll();
  }
  if (dropped == 0) return;
  try {
    WriteDroppedSummary(dropped);
  } catch (const std::exception& e) {
    WriteDebugLine(ESL_Error, fmt::format("StatusBudget.NoteDropped: {}", e.what()));
  }
}

}  // namespace StatusBudget

TDBStatus::TDBStatus() : TDBBase(kStatusFile) {
  AllowPostgreSQL();
  // Its rows come from the steps of calls (a login's after its last-login update, a
  // logout's) and from events anywhere, not from callers that come back together.
  CommitGroupsAtOnce();
}

// The base class opens the database first, as the statements below need the connection. Failures
// come back as text instead of being raised.
std::string TDBStatus::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBStatus.Connect");
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  try {
    if (IsPostgreSQL()) {
      UpgradePostgreSqlSchema({[&] { Execute(StatusTable().CreateSQL(EDBBackend::PostgreSQL), {}, false); }});
      Execute(kCreateIndex, {}, false);  // also when it went missing
    } else if (aCreateTables || FCreateTables) {
      Execute(StatusTable().CreateSQL(), {}, false);
      Execute(kCreateIndex, {}, false);
    } else if (!IndexExists("VLMStatusStatusDateIndex")) {
      // An existing SQLite file keeps its table and rows; only a missing index is added.
      Execute(kCreateIndex, {}, false);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

namespace {

// The row of a message stamped now: its level checked, a huge message cut (a backstop
// whoever writes: no single message makes a huge row).
StatusStructRecord StatusRow(EStatusLevels aLevel, std::string_view aMessage) {
  // An invalid level raises here, before anything is written; the callers turn that into an answer
  // text.
  CheckLevel(aLevel);
  std::string message = aMessage.size() > kStatusMessageMaxChars ? CutOutsideText(aMessage, kStatusMessageMaxChars)
                                                                 : std::string(aMessage);
  return StatusStructRecord{NowUTC(), std::move(message), aLevel};
}

// A full status log does not fail the call whose event it could not take: the reason
// goes to the debug log and back to the caller.
std::string NotedDiskFull(const EVLMDiskFull& aFull) {
  WriteDebugLine(ESL_Error, fmt::format("TDBStatus.AddStatus: {}", aFull.what()));
  return aFull.what();
}

// What the event of a call answers once its write is over.
std::string CallRowAnswer(std::exception_ptr aFailure) {
  // A null pointer means that the write succeeded, which is answered by the empty text.
  if (!aFailure) return {};
  try {
    std::rethrow_exception(aFailure);
  } catch (const std::exception& e) {
    try {
      // Raises EVLMDiskFull when the failure means a full disk, which the inner catch turns into a
      // noted answer. Otherwise it returns and the plain failure text is answered below.
      RaiseIfDiskFull(e);
    } catch (const EVLMDiskFull& full) {
      return NotedDiskFull(full);
    }
    return e.what();
  }
}

}  // namespace

std::string TDBStatus::AddStatus(EStatusLevels aLevel, std::string_view aMessage) {
  WriteDebugLine(ESL_Debug, "TDBStatus.AddStatus");
  try {
    const StatusStructRecord row = StatusRow(aLevel, aMessage);
    // Rows of concurrent calls (logins, logouts) share one commit.
    GroupedWrite([&] { Execute(InsertSQL(), StatusTable().Values(row)); });
    return {};
  } catch (const std::exception& e) {
    // A full disk leaves this method as EVLMDiskFull; other failures, an invalid level among them,
    // are returned as text.
    RaiseIfDiskFull(e);
    return e.what();
  }
}

std::string TDBStatus::AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage) {
  try {
    // The session prefix counts towards the length limit, since the cut is made on the combined
    // text. Only the full disk needs catching, because the inner call already returns other
    // standard exceptions as text.
    return AddStatus(aLevel, fmt::format("[{}] {}", aSessionID, aMessage));
  } catch (const EVLMDiskFull& e) {
    return NotedDiskFull(e);
  }
}

void TDBStatus::AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage,
                          TThen<std::string> aThen) {
  WriteDebugLine(ESL_Debug, "TDBStatus.AddStatus");
  StatusStructRecord row;
  try {
    // The row is built before queueing, so it owns its text and carries the time of the call
    // rather than of the commit; the views passed in may be gone by then.
    row = StatusRow(aLevel, fmt::format("[{}] {}", aSessionID, aMessage));
  } catch (const std::exception& e) {
    // Answers at once on the calling thread, as nothing was queued. The text is copied because the
    // exception ends with this handler.
    aThen([text = std::string(e.what())] { return text; });
    return;
  }
  // The write runs later, so the row is moved into it and the store has to outlive the queued
  // write. The failure is turned into text only when the answer function is called.
  GroupedWriteThen(
      [this, row = std::move(row)] { Execute(InsertSQL(), StatusTable().Values(row)); },
      [then = std::move(aThen)](std::exception_ptr aFailure) { then([aFailure] { return CallRowAnswer(aFailure); }); });
}

StatusArray TDBStatus::Get(std::int64_t aLimit, std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType,
                           EStatusLevels aMinLevel, EStatusLevels aMaxLevel) {
  WriteDebugLine(ESL_Debug, "TDBStatus.Get");
  return GuardedCall(
      "TDBStatus.Get",
      [&] {
        // Both levels are checked before they go into the SQL as numbers. A minimum above the
        // maximum is valid but matches no row.
        CheckLevel(aMinLevel);
        CheckLevel(aMaxLevel);
        const TTimeWindow window = RecentWindow(aTimeOffset, aTimeOffsetType);
        const std::string start = FormatJulian(window.StartJulian);
        const std::string end = FormatJulian(window.EndJulian);
        std::string sql = fmt::format(
            "SELECT {} FROM VLMStatus2 WHERE StatusDate BETWEEN {} AND {} AND StatusLevel BETWEEN {} AND {}",
            StatusTable().ColumnList(), start, end, static_cast<int>(aMinLevel), static_cast<int>(aMaxLevel));
        if (aLimit >= 1) {
          // One row more than the limit is read to learn whether there are more; at the largest
          // 64-bit value adding one would overflow, so it stays as it is. The inner query picks
          // the newest rows and the outer one puts them back in ascending order.
          const std::int64_t rows = aLimit < std::numeric_limits<std::int64_t>::max() ? aLimit + 1 : aLimit;
          sql = fmt::format("SELECT * FROM ({} ORDER BY StatusDate DESC LIMIT {}) AS newest ORDER BY StatusDate ASC",
                            sql, rows);
        }
        StatusArray result;
        Query(
            sql, {},
            [&](const TStatement& row) {
              StatusStructRecord record = StatusTable().Read(row);
              // True only for the extra row. With aLimit 2 and five matches, the three newest are
              // read and the third, the latest of them, gets the marker in place of its text.
              if (aLimit > 0 && result.Count() == aLimit) record.StatusMessage = kLimitMarker;
              result.Add(std::move(record));
            },
            false);
        return result;
      },
      LogAndRaise);
}

void TDBStatus::DeleteExpiredStatus(std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType) {
  WriteDebugLine(ESL_Debug, "TDBStatus.DeleteExpiredStatus");
  GuardedCall(
      "TDBStatus.DeleteExpiredStatus",
      [&] {
        // Raises on an unknown unit before any SQL is built, so only one of four fixed words goes
        // into the statements.
        const char* unit = TimeUnitWord(aTimeOffsetType);
        // Older than the offset counted back from now in local time (SQLite's modifiers,
        // PostgreSQL's interval in the session's time zone), as Julian day numbers.
        const std::string sqlite = fmt::format(
            "datetime(StatusDate, 'localtime') BETWEEN datetime('0.0', 'localtime') AND datetime('now', 'localtime', "
            "'-{} {}')",
            aTimeOffset, unit);
        // Seconds since 1970 divided by 86400 are days, and 2440587.5 is the Julian day of
        // 1970-01-01 00:00 UTC; one day after it gives 1 + 2440587.5 = 2440588.5.
        const std::string postgreSql = fmt::format(
            "StatusDate <= extract(epoch FROM now() - interval '{} {}') / 86400.0 + 2440587.5", aTimeOffset, unit);
        DeleteWhere("VLMStatus2", SQLFor(sqlite, postgreSql));
      },
      LogAndRaise);
}

// ---------------------------------------------------------------------------------------

namespace {

// Whether a row of the current thread's origin is stored (see TAdmission); writes the
// summary of a minute that ended with rows dropped first.
bool Admitted() {
  WriteDebugLine(ESL_Debug, "TDBStatus2.AddStatus");
  // The budget lock is already free again when the summary is written. The summary precedes the
  // row that brought it out, and is written even if that row is itself dropped.
  const TAdmission admission = Admit();
  WriteDroppedSummary(admission.droppedBefore);
  return admission.store;
}

}  // namespace

std::string TDBStatus2::AddStatus(EStatusLevels aLevel, std::string_view aMessage) {
  if (!Admitted()) return {};
  return gStatus.Require(kStatusFile)->AddStatus(aLevel, aMessage);
}

std::string TDBStatus2::AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage) {
  if (!Admitted()) return {};
  return gStatus.Require(kStatusFile)->AddStatus(aSessionID, aLevel, aMessage);
}

void TDBStatus2::AddStatus(std::string_view aSessionID, EStatusLevels aLevel, std::string_view aMessage,
                           TThen<std::string> aThen) {
  // A dropped row still has to call aThen, or its caller would wait for an answer that never
  // comes.
  if (!Admitted()) return aThen([] { return std::string(); });
  gStatus.Require(kStatusFile)->AddStatus(aSessionID, aLevel, aMessage, std::move(aThen));
}

StatusArray TDBStatus2::Get(std::int64_t aLimit, std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType,
                            EStatusLevels aMinLevel, EStatusLevels aMaxLevel) {
  WriteDebugLine(ESL_Debug, "TDBStatus2.Get");
  return gStatus.Require(kStatusFile)->Get(aLimit, aTimeOffset, aTimeOffsetType, aMinLevel, aMaxLevel);
}

void TDBStatus2::DeleteExpiredStatus(std::int64_t aTimeOffset, ETimeLevel aTimeOffsetType) {
  WriteDebugLine(ESL_Debug, "TDBStatus2.DeleteExpiredStatus");
  gStatus.Require(kStatusFile)->DeleteExpiredStatus(aTimeOffset, aTimeOffsetType);
}

namespace DBStatus {

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBStatus.DBConnect");
  // Installed before the connect; the sink's Active answers from gStatus at each call, so it needs
  // no removal on disconnect.
  SetServerStatusSink(&StatusLogSink());
  aError = gStatus.Connect();
  if (!aError.empty()) return;
  try {
    const std::optional<std::int32_t> perMinute = TServiceSettings::ReadInt(kAnonymousStatusSetting);
    // A missing or negative setting falls back to 60 rows a minute, while 0 is kept and stores
    // none. Each successful connect also starts a fresh minute.
    StatusBudget::Configure(perMinute && *perMinute >= 0 ? *perMinute : kDefaultAnonymousStatusPerMinute);
  } catch (const std::exception& e) {
    aError = e.what();
  }
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBStatus.DBDisconnect");
  gStatus.Disconnect();
}

bool DBActive() {
  WriteDebugLine(ESL_Debug, "DBStatus.DBActive");
  return gStatus.Active();
}

std::shared_ptr<TDBStatus> Instance() { return gStatus.Get(); }

}  // namespace DBStatus

}  // namespace vlm
