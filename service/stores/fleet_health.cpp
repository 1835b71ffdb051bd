/*
 * Judges the health of every computer and profile pair from its runs, and reports the pairs that
 * become overdue or failing and those that recover. Runs reach TFleetHealth one by one or through
 * a rebuild that scans the history; Apply folds them into a small state per pair, and Judge turns
 * that state into a verdict for the moment asked about. On PostgreSQL a THealthFollower keeps the
 * tracker in step by reading new rows by number, and the reported alerts live in a table;
 * otherwise they live in a JSON file. The thread of TFleetHealthMonitor first follows or rebuilds,
 * then checks. The tracker's lock guards the pairs but is free during a scan, so runs added
 * meanwhile are kept and applied before the new pairs replace the old.
 */
#include "service/stores/fleet_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "common/text.h"
#include "model/run_results.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/server_status.h"
#include "service/log/service_paths.h"
#include "service/stores/db_base.h"
#include "service/stores/history_store.h"
#include "service/stores/pg_connection.h"

namespace vlm {

namespace fs = std::filesystem;

namespace {

// Points kept in a pair's Recent. Successes holds one more, so that the newest success can be
// compared with up to 20 before it.
constexpr std::size_t kRingSize = 20;
// Successful runs before a run that a run is compared with.
constexpr std::size_t kMinAnomalyRuns = 5;
// Successful runs below which a pair is still learning.
constexpr std::size_t kMinSettledRuns = 3;
// Differences below these never make a run stand out, however steady the runs before.
constexpr double kMinBytesDeviation = 1024.0 * 1024.0;
constexpr double kMinFilesDeviation = 10.0;
// Part of the median: around a usual 1000 files the scale is never below 50, even when all runs
// before were identical.
constexpr double kMinRelativeDeviation = 0.05;
constexpr const char* kHistoryFile = "history.db";
constexpr const char* kAlertsFile = "health_alerts.json";

using FleetHealth::PairKey;

// Takes its own copy, because nth_element reorders the values. For {1, 9, 3, 5} middle is 2, upper
// is 5 and lower is 3, which gives 4. An empty list gives 0.
double Median(std::vector<double> aValues) {
  if (aValues.empty()) return 0;
  const std::size_t middle = aValues.size() / 2;
  std::nth_element(aValues.begin(), aValues.begin() + static_cast<std::ptrdiff_t>(middle), aValues.end());
  const double upper = aValues[middle];
  if (aValues.size() % 2 == 1) return upper;
  // After nth_element nothing before the middle is greater than upper, so the largest value there
  // is the other middle one, found without a full sort.
  const double lower = *std::max_element(aValues.begin(), aValues.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

// A span of days in words: "3.5 days", "7.2 hours", "45 minutes".
std::string SpanText(double aDays) {
  // A unit is used from two of it upwards: 1.5 days reads "36.0 hours" and 1.5 hours reads "90
  // minutes".
  if (aDays >= 2) return fmt::format("{:.1f} days", aDays);
  if (aDays * 24 >= 2) return fmt::format("{:.1f} hours", aDays * 24);
  return fmt::format("{:.0f} minutes", aDays * 1440);
}

// Keeps the ring sorted with the oldest point in front. A point with a time already present goes
// behind it, so of two equal times the later arrival counts as the newer.
template <class T>
void InsertByTime(std::deque<T>& aRing, const T& aPoint, std::size_t aSize) {
  const auto at =
      std::upper_bound(aRing.begin(), aRing.end(), aPoint, [](const T& a, const T& b) { return a.Time < b.Time; });
  // A late point older than everything in a full ring lands in front and is dropped again at once.
  aRing.insert(at, aPoint);
  while (aRing.size() > aSize) aRing.pop_front();
}

// Why aValue stands out from aPast, or empty.
std::string Deviation(std::string_view aWhat, double aValue, const std::vector<double>& aPast, double aFloor,
                      std::int32_t aMADs) {
  // Medians are used for the centre and the spread, so one odd run in the past hardly moves the
  // limit. Past values 98, 99, 100, 101 and 102 have the median 100 and a median deviation of 1.
  // With a floor of 10 the scale becomes max(1, 5, 10) = 10; with aMADs at 5, 150 still passes and
  // 151 stands out.
  const double median = Median(aPast);
  std::vector<double> deviations;
  deviations.reserve(aPast.size());
  for (const double v : aPast) deviations.push_back(std::fabs(v - median));
  const double scale = std::max({Median(deviations), kMinRelativeDeviation * std::fabs(median), aFloor});
  if (std::fabs(aValue - median) <= aMADs * scale) return {};
  return fmt::format("{} {:.0f} where {:.0f} is usual", aWhat, aValue, median);
}

// A setting that is absent, below 1 or fails to be read gives aDefault, so one bad value can't
// stop the health check. The default itself is not tested and may be 0.
std::int32_t SettingOr(std::string_view aName, std::int32_t aDefault) {
  try {
    const auto value = TServiceSettings::ReadInt(aName);
    return value && *value >= 1 ? *value : aDefault;
  } catch (const std::exception&) {
    return aDefault;
  }
}

}  // namespace

// The names are more than display text: records carry them as State, and alerts are stored and
// compared by them. Renaming one makes alerts stored earlier look like another state.
std::string_view HealthStateName(EHealthState aState) {
  switch (aState) {
    case EHealthState::Ok:
      return "ok";
    case EHealthState::Learning:
      return "learning";
    case EHealthState::Anomalous:
      return "anomalous";
    case EHealthState::Overdue:
      return "overdue";
    case EHealthState::Failing:
      return "failing";
  }
  return "ok";
}

// The members' own initial values serve as defaults, so each setting that can't be used leaves its
// member as it was.
THealthSettings THealthSettings::FromServiceSettings() {
  THealthSettings settings;
  settings.MinIntervalMins = SettingOr(kHealthMinIntervalMinsSetting, settings.MinIntervalMins);
  settings.MaxIntervalHours = SettingOr(kHealthMaxIntervalHoursSetting, settings.MaxIntervalHours);
  settings.OverdueFactor = SettingOr(kHealthOverdueFactorSetting, settings.OverdueFactor);
  settings.FailingRuns = SettingOr(kHealthFailingRunsSetting, settings.FailingRuns);
  settings.AnomalyMADs = SettingOr(kHealthAnomalyMADsSetting, settings.AnomalyMADs);
  return settings;
}

// Bytes adds up both copy directions, so a pair is judged by its whole traffic; Files counts the
// files scanned, not those copied.
THealthRun THealthRun::FromRecord(const HistoryStructRecord& aRecord) {
  return {aRecord.ComputerName,
          aRecord.ProfileName,
          aRecord.ThreadStartTime,
          aRecord.RunResult,
          aRecord.BytesCopiedToDest + aRecord.BytesCopiedToSrc,
          aRecord.FilesScannedCnt};
}

// ---- tracker ----

TFleetHealth::TFleetHealth(THealthSettings aSettings) : FSettings(aSettings) {}

// The cached anomaly texts were made with the former AnomalyMADs and must go. The rest of a
// verdict is worked out anew at every evaluation and needs no reset.
void TFleetHealth::SetSettings(const THealthSettings& aSettings) {
  std::lock_guard guard(FLock);
  FSettings = aSettings;
  for (auto& [key, pair] : FPairs) pair.AnomalyCache.reset();
}

// During a rebuild the run is also set aside: the scan may have started before its row was
// visible, and the pairs updated here are about to be replaced.
void TFleetHealth::Add(const THealthRun& aRun) {
  std::lock_guard guard(FLock);
  Apply(FPairs, aRun);
  if (FRebuilding) FAddedWhileRebuilding.push_back(aRun);
}

// While a follower is attached, the tracker gets its runs from the rows that the follower reads
// and hands to Add, so this entry does nothing.
void TFleetHealth::AddStored(const THealthRun& aRun) {
  std::lock_guard guard(FLock);
  if (FFollowers > 0) return;
  Apply(FPairs, aRun);
  if (FRebuilding) FAddedWhileRebuilding.push_back(aRun);
}

// Folds one run into its pair. Runs may come in any order, so every field is updated by comparing
// times, not by order of arrival. It touches only the map it is given: FLock is needed for FPairs,
// but not for the private map of a rebuild.
void TFleetHealth::Apply(TPairs& aPairs, const THealthRun& aRun) {
  if (aRun.RunResult == kRunResultRunning) return;
  auto [it, isNew] = aPairs.try_emplace(PairKey(aRun.ComputerName, aRun.ProfileName));
  TPair& pair = it->second;
  const TPoint point{aRun.Time, aRun.Bytes, aRun.Files, IsFailedRunResult(aRun.RunResult, true)};
  // The same report twice (a rebuild that saw a run the tracker was also given) counts once.
  if (std::find(pair.Recent.begin(), pair.Recent.end(), point) != pair.Recent.end()) return;
  // A time equal to the last one counts as newest, in line with InsertByTime, which puts equal
  // times behind each other.
  const bool newest = isNew || aRun.Time >= pair.LastRunTime;
  // Judge measures lateness from this time as long as the pair has no success.
  if (isNew || aRun.Time < pair.FirstRunTime) pair.FirstRunTime = aRun.Time;
  ++pair.RunsSeen;
  InsertByTime(pair.Recent, point, kRingSize);
  // Even a late run can change what the last run is compared with, so the text is made again when
  // next asked for.
  pair.AnomalyCache.reset();
  if (newest) {
    pair.ComputerName = aRun.ComputerName;
    pair.ProfileName = aRun.ProfileName;
    pair.LastRunTime = aRun.Time;
    pair.LastRunResult = aRun.RunResult;
  }
  // Only failures after the last success lengthen the streak. After a success at 10:00 and
  // failures at 11:00 and 12:00 the count is 2; a late report of a failure at 11:30 makes it 3,
  // while one at 09:00 leaves it alone.
  if (point.Failed) {
    if (newest || pair.Successes.empty() || aRun.Time > pair.LastSuccessTime) ++pair.FailedInARow;
    return;
  }
  // A newest success clears the streak. With failures at 10:00, 11:00 and 12:00, a success for
  // 11:30 that arrives late leaves a streak of 1. That count sees only the points still in Recent.
  // A success older than the last known one changes nothing.
  if (newest) {
    pair.FailedInARow = 0;
  } else if (pair.Successes.empty() || aRun.Time > pair.LastSuccessTime) {
    // A success reported late ends the streak before the runs after it.
    pair.FailedInARow = static_cast<std::int32_t>(std::count_if(
        pair.Recent.begin(), pair.Recent.end(), [&](const TPoint& p) { return p.Failed && p.Time > aRun.Time; }));
  }
  // Must follow the streak tests above, which need the previous success time and the state of
  // Successes before this run.
  if (pair.Successes.empty() || aRun.Time > pair.LastSuccessTime) pair.LastSuccessTime = aRun.Time;
  // The newest success and the runs it is compared with.
  InsertByTime(pair.Successes, point, kRingSize + 1);
}

// Builds new pairs from the scan while the old ones go on answering. If the scan raises, the old
// pairs stay, and a rebuild that was due remains due because FDeletesBuilt is untouched.
void TFleetHealth::Rebuild(const TRunScan& aScan) {
  std::uint64_t deletes = 0;
  {
    std::lock_guard guard(FLock);
    FRebuilding = true;
    FAddedWhileRebuilding.clear();
    deletes = FDeletes;
  }
  // Declared outside the lock taken below: after the swap it holds the old pairs, which are then
  // freed once the lock is released.
  TPairs fresh;
  try {
    aScan([&](const THealthRun& aRun) { Apply(fresh, aRun); });
  } catch (...) {
    std::lock_guard guard(FLock);
    FRebuilding = false;
    FAddedWhileRebuilding.clear();
    throw;
  }
  std::lock_guard guard(FLock);
  // Runs that the scan saw as well are dropped by the test for equal points in Apply.
  for (const THealthRun& run : FAddedWhileRebuilding) Apply(fresh, run);
  FPairs.swap(fresh);
  FRebuilding = false;
  FAddedWhileRebuilding.clear();
  // The count noted before the scan, not the present one. If it was 4 at the start and a delete
  // raised it to 5 during the scan, 4 is stored and Marked stays true, so another rebuild follows.
  FDeletesBuilt = deletes;
}

// Only counts, so it is cheap to call after a delete; the scan is left to the next RebuildIfMarked
// or to the follower's next look.
void TFleetHealth::MarkForRebuild() {
  std::lock_guard guard(FLock);
  ++FDeletes;
}

bool TFleetHealth::Marked() const {
  std::lock_guard guard(FLock);
  return FDeletes != FDeletesBuilt;
}

// The lock covers just the test, because Rebuild takes it again itself and must not hold it during
// the scan.
bool TFleetHealth::RebuildIfMarked(const TRunScan& aScan) {
  {
    std::lock_guard guard(FLock);
    if (FDeletes == FDeletesBuilt) return false;
  }
  Rebuild(aScan);
  return true;
}

// The caller holds FLock, since the cache in the pair is filled even though the pair is const. An
// empty cached text means that nothing stood out, which differs from no cache at all. The
// reference is good until the cache is reset.
const std::string& TFleetHealth::AnomalyOf(const TPair& aPair) const {
  if (aPair.AnomalyCache) return *aPair.AnomalyCache;
  std::string anomaly;
  // Only a last run that succeeded is compared, with the successful runs before it.
  const bool lastSucceeded = !aPair.Recent.empty() && !aPair.Recent.back().Failed;
  // The newest success is in Successes too, so at least six are needed to have five to compare it
  // with.
  if (lastSucceeded && aPair.Successes.size() > kMinAnomalyRuns) {
    const TPoint& last = aPair.Successes.back();
    std::vector<double> bytes;
    std::vector<double> files;
    bytes.reserve(aPair.Successes.size());
    files.reserve(aPair.Successes.size());
    // Stops before the last element: the run being judged must not take part in its own median.
    for (std::size_t i = 0; i + 1 < aPair.Successes.size(); ++i) {
      bytes.push_back(static_cast<double>(aPair.Successes[i].Bytes));
      files.push_back(static_cast<double>(aPair.Successes[i].Files));
    }
    // Bytes and files are judged apart, each with its own floor, and both texts are joined when
    // both stand out.
    anomaly = Deviation("bytes", static_cast<double>(last.Bytes), bytes, kMinBytesDeviation, FSettings.AnomalyMADs);
    const std::string filesText =
        Deviation("files", static_cast<double>(last.Files), files, kMinFilesDeviation, FSettings.AnomalyMADs);
    if (!filesText.empty()) anomaly += (anomaly.empty() ? "" : "; ") + filesText;
  }
  aPair.AnomalyCache = std::move(anomaly);
  return *aPair.AnomalyCache;
}

// Gives the first state that fits, from the most to the least serious: failing, overdue,
// anomalous, learning, ok. A pair that is both failing and overdue is therefore shown as failing.
// Times are in days, and 1440 converts them to minutes.
FleetHealthStructRecord TFleetHealth::Judge(const TPair& aPair, TDateTime aNow) const {
  FleetHealthStructRecord record;
  record.ComputerName = aPair.ComputerName;
  record.ProfileName = aPair.ProfileName;
  record.LastRunTime = aPair.LastRunTime;
  // 0 stands for no known success.
  record.LastSuccessTime = aPair.Successes.empty() ? 0 : aPair.LastSuccessTime;
  record.FailedInARow = aPair.FailedInARow;
  record.RunsSeen = aPair.RunsSeen;
  record.LastRunResult = aPair.LastRunResult;

  const double floorMins = FSettings.MinIntervalMins;
  // The ceiling is raised to the floor when the settings contradict each other, because std::clamp
  // requires that its lower bound is not above the upper one.
  const double ceilingMins = std::max(floorMins, FSettings.MaxIntervalHours * 60.0);
  double intervalMins = ceilingMins;
  // The usual interval is the median gap between successes. Successes on days 0, 1, 2 and 5 have
  // gaps of 1440, 1440 and 4320 minutes, so 1440 is expected and one long break does not stretch
  // it. With fewer than two successes the ceiling stands in.
  if (aPair.Successes.size() >= 2) {
    std::vector<double> gaps;
    // The last kRingSize successes.
    const std::size_t first = aPair.Successes.size() > kRingSize ? aPair.Successes.size() - kRingSize : 0;
    for (std::size_t i = first + 1; i < aPair.Successes.size(); ++i)
      gaps.push_back((aPair.Successes[i].Time - aPair.Successes[i - 1].Time) * 1440.0);
    intervalMins = std::clamp(Median(std::move(gaps)), floorMins, ceilingMins);
  }
  record.ExpectedIntervalMins = static_cast<std::int32_t>(std::lround(intervalMins));

  const double intervalDays = intervalMins / 1440.0;
  // Failed runs do not move this moment, so a pair that keeps running without success still
  // becomes overdue. With a daily interval and an OverdueFactor of 3, that happens after more than
  // 3 days.
  const TDateTime since = aPair.Successes.empty() ? aPair.FirstRunTime : aPair.LastSuccessTime;
  EHealthState state = EHealthState::Ok;
  if (aPair.FailedInARow >= FSettings.FailingRuns) {
    state = EHealthState::Failing;
    record.Reason = fmt::format("{} failed runs in a row", aPair.FailedInARow);
  } else if (aNow - since > FSettings.OverdueFactor * intervalDays) {
    state = EHealthState::Overdue;
    record.Reason = fmt::format("{} for {}; expected every {}",
                                aPair.Successes.empty() ? "no successful run since the first run" : "no successful run",
                                SpanText(aNow - since), SpanText(intervalDays));
  } else if (const std::string& anomaly = AnomalyOf(aPair); !anomaly.empty()) {
    state = EHealthState::Anomalous;
    record.Reason = "last run: " + anomaly;
  } else if (aPair.Successes.size() < kMinSettledRuns) {
    // Too few successes only matter when nothing worse was found, so a new pair can still be
    // failing or overdue.
    state = EHealthState::Learning;
    record.Reason = fmt::format("{} successful runs so far", aPair.Successes.size());
  }
  record.State = HealthStateName(state);
  return record;
}

// One lock for the whole pass, so that all records describe the same moment of the tracker.
std::vector<FleetHealthStructRecord> TFleetHealth::Evaluate(TDateTime aNow) const {
  std::lock_guard guard(FLock);
  std::vector<FleetHealthStructRecord> records;
  records.reserve(FPairs.size());
  for (const auto& [key, pair] : FPairs) records.push_back(Judge(pair, aNow));
  return records;
}

// A limit below 1 means no limit. With a limit of 100 and 250 pairs, 101 records come back, and
// the last one carries kLimitMarker in place of its reason to show that the list was cut.
FleetHealthArray TFleetHealth::Listing(TDateTime aNow, std::int64_t aMaxRecords) const {
  std::vector<FleetHealthStructRecord> records = Evaluate(aNow);
  if (aMaxRecords >= 1 && static_cast<std::uint64_t>(aMaxRecords) < records.size()) {
    records.resize(static_cast<std::size_t>(aMaxRecords) + 1);
    records.back().Reason = kLimitMarker;
  }
  FleetHealthArray list;
  list.Items() = std::move(records);
  return list;
}

// Counts all pairs, not a limited listing. A record holds its state as text, so the names are
// compared, and the enum's value is the index of the count.
THealthCounts TFleetHealth::CountsByState(TDateTime aNow) const {
  THealthCounts counts{};
  for (const auto& record : Evaluate(aNow)) {
    for (std::size_t i = 0; i < kHealthStateCount; ++i)
      if (record.State == HealthStateName(static_cast<EHealthState>(i))) ++counts[i];
  }
  return counts;
}

// ---- the database of several nodes ----

namespace {

// The primary key is what the ON CONFLICT of the insert relies on: one row per pair for all nodes
// together.
constexpr const char* kCreateAlerts =
    "CREATE TABLE VLMHealthAlerts (ComputerName TEXT NOT NULL, ProfileName TEXT NOT NULL, State TEXT NOT NULL, "
    "PRIMARY KEY (ComputerName, ProfileName))";
constexpr const char* kSelectAlerts = "SELECT ComputerName, ProfileName, State FROM VLMHealthAlerts";
// When another node has put the pair in already, no row changes, and RecordAlerts takes that as a
// change that is not its own.
constexpr const char* kInsertAlert =
    "INSERT INTO VLMHealthAlerts (ComputerName, ProfileName, State) VALUES (?, ?, ?) ON CONFLICT (ComputerName, "
    "ProfileName) DO NOTHING";
// The last condition is the state this node last read. If another node has changed it since, no
// row matches; the delete below works the same way.
constexpr const char* kUpdateAlert =
    "UPDATE VLMHealthAlerts SET State = ? WHERE ComputerName = ? AND ProfileName = ? AND State = ?";
constexpr const char* kDeleteAlert =
    "DELETE FROM VLMHealthAlerts WHERE ComputerName = ? AND ProfileName = ? AND State = ?";

constexpr const char* kHistoryDeletes = "SELECT coalesce(max(Deletes), 0) FROM VLMHistoryDeletes";
// The sequence has no last value before its first number is drawn, which coalesce turns into 0.
constexpr const char* kLastRowNumber =
    "SELECT coalesce(pg_sequence_last_value(CAST(pg_get_serial_sequence('vlmhistory', 'rowid') AS regclass)), 0)";
// The table is named at every run (to_regclass), not once when the statement is prepared.
constexpr const char* kInserters =
    "SELECT virtualtransaction FROM pg_locks WHERE locktype = 'relation' AND mode = 'RowExclusiveLock' AND "
    "relation = to_regclass('vlmhistory') AND database = (SELECT oid FROM pg_database WHERE datname = "
    "current_database())";
constexpr const char* kRunsAfter =
    "SELECT rowid, ComputerName, ProfileName, ThreadStartTime, RunResult, BytesCopiedToDest, BytesCopiedToSrc, "
    "FilesScannedCnt FROM VLMHistory WHERE rowid > ? ORDER BY rowid";
// In time order, runs mostly go to the end of their pair's ring in Apply.
constexpr const char* kAllRuns =
    "SELECT rowid, ComputerName, ProfileName, ThreadStartTime, RunResult, BytesCopiedToDest, BytesCopiedToSrc, "
    "FilesScannedCnt FROM VLMHistory ORDER BY ThreadStartTime";

// The alerts of a health_alerts.json text: pair key -> state; raises when it is damaged.
std::map<std::string, std::string> ParseAlerts(const std::string& aText) {
  // States other than overdue and failing are left out. A missing name or a value of the wrong
  // type raises, so the caller gets a complete map or none.
  std::map<std::string, std::string> alerts;
  const boost::json::value parsed = boost::json::parse(aText);
  for (const auto& entry : parsed.as_array()) {
    const auto& object = entry.as_object();
    const std::string state(object.at("State").as_string());
    if (state == HealthStateName(EHealthState::Overdue) || state == HealthStateName(EHealthState::Failing))
      alerts[PairKey(object.at("ComputerName").as_string(), object.at("ProfileName").as_string())] = state;
  }
  return alerts;
}

// Undoes PairKey, except that the names stay in lower case. A key without a line break is returned
// whole as the computer, with an empty profile.
std::pair<std::string, std::string> SplitPairKey(const std::string& aKey) {
  const auto cut = aKey.find('\n');
  return {aKey.substr(0, cut), cut == std::string::npos ? std::string() : aKey.substr(cut + 1)};
}

}  // namespace

TDBFleetHealth::TDBFleetHealth() : TDBBase("fleet_health") {
  AllowPostgreSQL();
  // A look that fails is made again at the next one: no statement waits long for the database.
  TDBRetryPolicy policy;
  policy.Limit = kHealthFollowInterval;
  SetRetryPolicy(std::move(policy));
}

// Returns the error text, or an empty string when the table is ready. Exceptions are turned into
// text as well, so callers have one way to test for failure.
std::string TDBFleetHealth::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBFleetHealth.Connect");
  try {
    // Never a file: on SQLite the alerts stay in health_alerts.json.
    if (ConfiguredDatabase().Backend != EDBBackend::PostgreSQL)
      return "The fleet health's table needs a PostgreSQL database";
  } catch (const std::exception& e) {
    return e.what();
  }
  std::string error = TDBBase::Connect(aCreateTables);
  if (!error.empty()) return error;
  try {
    UpgradePostgreSqlSchema({[&] {
      Execute(kCreateAlerts, {}, false);
      // The alerts this node reported while it kept them in its file.
      std::ifstream in(ServiceDataFolder() / kAlertsFile, std::ios::binary);
      // A node without the file has nothing to bring along.
      if (!in) return;
      std::map<std::string, std::string> alerts;
      try {
        alerts = ParseAlerts(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
      } catch (const std::exception& e) {
        // A damaged file must not block the table; its alerts are then simply not carried over.
        WriteDebugPair(ESL_Warning, "TDBFleetHealth.Connect", e.what());
      }
      // Carried over so that alerts already reported are not reported again. Where another node
      // has entered the pair first, its row stays.
      for (const auto& [key, state] : alerts) {
        const auto [computer, profile] = SplitPairKey(key);
        Execute(kInsertAlert, {computer, profile, state}, false);
      }
    }});
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::int64_t TDBFleetHealth::HistoryDeletes() { return QueryInt64(kHistoryDeletes); }

// A sequence also moves for inserts that are not committed yet or are rolled back, so this number
// may belong to no visible row. The follower must allow for that.
std::int64_t TDBFleetHealth::LastRowNumber() { return QueryInt64(kLastRowNumber); }

// Names the transactions that hold the lock an insert takes on the history table. Updates and
// deletes take the same lock and are listed too, which can only make the follower wait longer.
std::set<std::string> TDBFleetHealth::Inserters() {
  std::set<std::string> inserters;
  Query(kInserters, {}, [&](const TStatement& aRow) { inserters.insert(aRow.ColumnText(0)); });
  return inserters;
}

namespace {

// Both statements must select their columns in this order, with the row number first. The same run
// object is filled again for each row, so a sink that wants to keep it has to copy it.
void ReadNumberedRuns(TDBBase& aStore, std::string_view aSQL, std::initializer_list<TDBValue> aParams,
                      const TDBFleetHealth::TNumberedRun& aSink) {
  THealthRun run;
  aStore.Query(aSQL, aParams, [&](const TStatement& aRow) {
    aRow.ReadText(1, run.ComputerName);
    aRow.ReadText(2, run.ProfileName);
    run.Time = JulianToDateTime(aRow.ColumnDouble(3));
    run.RunResult = aRow.ColumnInt(4);
    run.Bytes = aRow.ColumnInt64(5) + aRow.ColumnInt64(6);
    run.Files = aRow.ColumnInt64(7);
    aSink(aRow.ColumnInt64(0), run);
  });
}

}  // namespace

void TDBFleetHealth::RunsAfter(std::int64_t aRowNumber, const TNumberedRun& aSink) {
  ReadNumberedRuns(*this, kRunsAfter, {TDBValue(static_cast<long long>(aRowNumber))}, aSink);
}

void TDBFleetHealth::AllRuns(const TNumberedRun& aSink) { ReadNumberedRuns(*this, kAllRuns, {}, aSink); }

std::map<std::string, std::string> TDBFleetHealth::Alerts() {
  std::map<std::string, std::string> alerts;
  Query(kSelectAlerts, {},
        [&](const TStatement& aRow) { alerts[PairKey(aRow.ColumnText(0), aRow.ColumnText(1))] = aRow.ColumnText(2); });
  return alerts;
}

// Tells for each change whether this node made it. If two nodes both see a pair turn overdue, both
// try the insert; one gets 1 row and the other 0, so only the first goes on to report it.
std::vector<bool> TDBFleetHealth::RecordAlerts(const std::vector<TAlertChange>& aChanges) {
  std::vector<bool> recorded(aChanges.size(), false);
  Transaction([&] {
    for (std::size_t i = 0; i < aChanges.size(); ++i) {
      const TAlertChange& change = aChanges[i];
      const auto [computer, profile] = SplitPairKey(change.Key);
      std::int64_t rows = 0;
      // No previous state means the pair has no row yet, and no new state means that its row has
      // to go.
      if (change.Previous.empty())
        rows = Execute(kInsertAlert, {computer, profile, change.Now});
      else if (change.Now.empty())
        rows = Execute(kDeleteAlert, {computer, profile, change.Previous});
      else
        rows = Execute(kUpdateAlert, {change.Now, computer, profile, change.Previous});
      recorded[i] = rows == 1;
    }
  });
  return recorded;
}

// Being counted here switches off TFleetHealth::AddStored for as long as the follower lives. The
// tracker has to outlive the follower, whose destructor locks it again.
THealthFollower::THealthFollower(TFleetHealth& aTracker, std::shared_ptr<TDBFleetHealth> aStore)
    : FTracker(aTracker), FStore(std::move(aStore)) {
  std::lock_guard guard(FTracker.FLock);
  ++FTracker.FFollowers;
}

THealthFollower::~THealthFollower() {
  std::lock_guard guard(FTracker.FLock);
  --FTracker.FFollowers;
}

// Called before every look and rebuild, so a connection that was closed is opened again without
// further steps. Raises when that fails.
void THealthFollower::Open() {
  if (FStore->IsOpen()) return;
  if (std::string error = FStore->Connect(true); !error.empty()) throw std::runtime_error(error);
}

std::int64_t THealthFollower::Settled() const {
  std::lock_guard guard(FLock);
  return FSettled;
}

// FReadable remembers whether the last access worked. CatchUp skips its look while it is false, so
// its callers don't each run into a database that fails; the next success sets it again.
THealthFollower::ELook THealthFollower::Look(bool aSettle) {
  std::lock_guard guard(FLock);
  try {
    const ELook look = LookLocked(aSettle);
    FReadable = true;
    return look;
  } catch (...) {
    FReadable = false;
    throw;
  }
}

THealthFollower::ELook THealthFollower::LookLocked(bool aSettle) {
  Open();
  // Reading rows above a number shows new runs but never deleted ones, so a delete calls for a
  // full rebuild, as does a tracker that was never built or was marked.
  if (!FBuilt || FTracker.Marked() || FStore->HistoryDeletes() != FDeletes) return ELook::RebuildDue;
  // Row numbers are drawn before the commit, so row 101 may become visible after row 102. FSettled
  // is the number up to which no further row can appear. It may only advance once the inserts in
  // flight at the time of noting are over, which can take several looks.
  bool settles = false;
  if (aSettle) {
    // The number first, then the inserts in flight: an insert that drew a number up to
    // the one noted held its lock already, so it is among them or over.
    if (!FNoted) {
      FNoted = FStore->LastRowNumber();
      FNotedInserters = FStore->Inserters();
    } else if (!FNotedInserters.empty()) {
      const std::set<std::string> now = FStore->Inserters();
      // Only the noted transactions are waited for. Those that started later are ignored, so a
      // table under steady inserts still settles.
      std::erase_if(FNotedInserters, [&](const std::string& aId) { return !now.contains(aId); });
    }
    // Those inserts have ended before the read below began: it sees every row they committed.
    settles = FNotedInserters.empty();
  }
  // Reads everything above FSettled again at each look. With FSettled at 100 and row 102 already
  // applied, a late row 101 is found by the next read, while 102 is skipped because it is in
  // FApplied.
  FStore->RunsAfter(FSettled, [&](std::int64_t aNumber, const THealthRun& aRun) {
    // The number is entered as the run is handed over, so if the read breaks off halfway, the next
    // look does not add the first rows twice.
    if (FApplied.insert(aNumber).second) FTracker.Add(aRun);
  });
  if (settles) {
    FSettled = std::max(FSettled, *FNoted);
    // Rows up to FSettled are not read again, so their numbers need not be remembered and the set
    // stays small.
    FApplied.erase(FApplied.begin(), FApplied.upper_bound(FSettled));
    FNoted.reset();
  }
  return ELook::CaughtUp;
}

// The flag goes up before the lock is taken: CatchUp can then see that a rebuild is under way and
// leave, instead of waiting for it.
std::optional<std::int64_t> THealthFollower::Rebuild(const TPause& aPause) {
  FRebuilding = true;
  // Lowers the flag on every way out, including an exception or a rebuild that was broken off.
  struct TRebuilt {
    std::atomic<bool>& Flag;
    ~TRebuilt() { Flag = false; }
  } rebuilt{FRebuilding};
  std::lock_guard guard(FLock);
  try {
    auto runs = RebuildLocked(aPause);
    FReadable = true;
    return runs;
  } catch (...) {
    FReadable = false;
    throw;
  }
}

std::optional<std::int64_t> THealthFollower::RebuildLocked(const TPause& aPause) {
  Open();
  // Read before the runs: the scan shows at least these deletes.
  const std::int64_t deletes = FStore->HistoryDeletes();
  // Every number up to this one belongs to a row that is committed once the inserts in
  // flight now have ended (see Look), or to none.
  const std::int64_t noted = FStore->LastRowNumber();
  std::set<std::string> inFlight = FStore->Inserters();
  // The pause doubles from 1 ms through 64 ms and then stays at 100 ms: short inserts cost little
  // time, and long ones few queries.
  for (std::chrono::milliseconds pause{1}; !inFlight.empty();
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    // The caller wants to stop. Neither the tracker nor the follower's own state has been changed
    // yet.
    if (!aPause(pause)) return std::nullopt;
    const std::set<std::string> now = FStore->Inserters();
    std::erase_if(inFlight, [&](const std::string& aId) { return !now.contains(aId); });
  }
  std::set<std::int64_t> applied;
  std::int64_t runs = 0;
  FTracker.Rebuild([&](const std::function<void(const THealthRun&)>& aSink) {
    FStore->AllRuns([&](std::int64_t aNumber, const THealthRun& aRun) {
      ++runs;
      // Rows above the noted number will be read again by the next look, so those the scan has
      // delivered are remembered. Rows up to it won't be.
      if (aNumber > noted) applied.insert(aNumber);
      aSink(aRun);
    });
  });
  // Set only after the scan has succeeded; if it raises, the follower keeps its former state. A
  // delete during the scan leaves the stored count behind the database's, and the next look asks
  // for another rebuild.
  FBuilt = true;
  FDeletes = deletes;
  FSettled = noted;
  FApplied = std::move(applied);
  // A note begun before the rebuild is dropped, since the numbers now start from the new FSettled.
  FNoted.reset();
  FNotedInserters.clear();
  return runs;
}

// ---- the running server ----

namespace {

// The follower of the running server's monitor, for the calls that catch up first.
std::mutex gFollowerLock;
// Weak, so that it does not keep the follower alive after its monitor. CatchUp holds a shared
// pointer for the length of its call.
std::weak_ptr<THealthFollower> gFollower;

}  // namespace

namespace FleetHealth {

TFleetHealth& Tracker() {
  static TFleetHealth tracker;
  return tracker;
}

// Names that differ only in the case of ASCII letters share a key. The line break keeps the parts
// apart: "ab" with "c" and "a" with "bc" remain two pairs.
std::string PairKey(std::string_view aComputer, std::string_view aProfile) {
  return LowerCaseASCII(aComputer) + '\n' + LowerCaseASCII(aProfile);
}

// Brings the tracker up to date before it is read, if that can be done quickly. Without a
// follower, during a rebuild or after a failed access it returns at once, and the caller gets the
// tracker as it stands.
void CatchUp() {
  std::shared_ptr<THealthFollower> follower;
  {
    std::lock_guard guard(gFollowerLock);
    follower = gFollower.lock();
  }
  if (!follower || follower->Rebuilding() || !follower->Readable()) return;
  try {
    // A rebuild that is due is the check thread's (at its next look).
    follower->Look(false);
  } catch (const std::exception& e) {
    WriteDebugPair(ESL_Warning, "FleetHealth.CatchUp", e.what());
  }
}

void ScanHistory(const std::function<void(const THealthRun&)>& aSink) {
  static constexpr const char* kRunsColumns =
      "ComputerName, ProfileName, ThreadStartTime, RunResult, BytesCopiedToDest, BytesCopiedToSrc, FilesScannedCnt";
  static constexpr const char* kRunsSQL =
      "SELECT ComputerName, ProfileName, ThreadStartTime, RunResult, BytesCopiedToDest, BytesCopiedToSrc, "
      "FilesScannedCnt FROM VLMHistory ORDER BY ThreadStartTime";
  // The read loop for both kinds of database; aFailure fetches the error from the connection in
  // use. An end other than SQLITE_DONE raises, so a history read halfway never replaces the pairs.
  const auto readRuns = [&](TStatement& aQuery, const std::function<EDBError()>& aFailure) {
    THealthRun run;
    int rc = SQLITE_ROW;
    while ((rc = aQuery.Step()) == SQLITE_ROW) {
      run.ComputerName = aQuery.ColumnText(0);
      run.ProfileName = aQuery.ColumnText(1);
      run.Time = JulianToDateTime(aQuery.ColumnDouble(2));
      run.RunResult = aQuery.ColumnInt(3);
      run.Bytes = aQuery.ColumnInt64(4) + aQuery.ColumnInt64(5);
      run.Files = aQuery.ColumnInt64(6);
      aSink(run);
    }
    if (rc != SQLITE_DONE) throw aFailure();
  };
  if (const TDatabaseChoice database = ConfiguredDatabase(); database.Backend == EDBBackend::PostgreSQL) {
    // The history's database, through a connection of its own.
    TPgConnection db(database.ConnectionURI);
    db.Open();
    TPgConnection::TPrepared prepared = db.Prepare(kRunsSQL);
    if (prepared.Code != SQLITE_OK) throw db.LastFailure();
    TStatement query(std::move(prepared.Statement));
    readRuns(query, [&] { return db.LastFailure(); });
    return;
  }
  TDBConnection db((ServiceDataFolder() / kHistoryFile).string());
  db.Open(SQLITE_OPEN_READONLY);
  // Waits up to 10 seconds for a lock held by another connection before the read fails.
  sqlite3_busy_timeout(db.Handle(), 10000);
  // Rows staged under load and not moved yet (see history_store.h) are read with the others,
  // in the order they take in VLMHistory once moved: by time, then by row number.
  static const std::string kBothSQL =
      fmt::format("SELECT {0}, rowid FROM VLMHistory UNION ALL SELECT {0}, rowid FROM {1} ORDER BY ThreadStartTime, 8",
                  kRunsColumns, kHistoryStagingTable);
  // A statement that names a missing table can't be prepared, so the union is used only when the
  // staging table exists.
  bool staging = false;
  {
    sqlite3_stmt* handle = nullptr;
    if (sqlite3_prepare_v2(db.Handle(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &handle,
                           nullptr) != SQLITE_OK)
      throw EDBError::FromConnection(db.Handle());
    TStatement exists(handle);
    exists.BindText(1, kHistoryStagingTable);
    const int rc = exists.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw EDBError::FromConnection(db.Handle());
    staging = rc == SQLITE_ROW;
  }
  sqlite3_stmt* handle = nullptr;
  if (sqlite3_prepare_v2(db.Handle(), staging ? kBothSQL.c_str() : kRunsSQL, -1, &handle, nullptr) != SQLITE_OK)
    throw EDBError::FromConnection(db.Handle());
  TStatement query(handle);
  readRuns(query, [&] { return EDBError::FromConnection(db.Handle()); });
}

// Counts what the tracker knows now, without catching up first.
THealthCounts CountsNow() { return Tracker().CountsByState(NowUTC()); }

}  // namespace FleetHealth

// ---- periodic check ----

namespace {

// The setting in milliseconds wins when it is above 0; its default of 0 means unset. The monitor
// reads the interval once, when it starts its thread.
std::chrono::milliseconds CheckInterval() {
  if (const std::int32_t ms = SettingOr(kTestHealthCheckMsSetting, 0); ms > 0) return std::chrono::milliseconds(ms);
  return std::chrono::minutes(SettingOr(kHealthCheckMinsSetting, 5));
}

fs::path AlertsFile() { return ServiceDataFolder() / kAlertsFile; }

// Anomalous and learning pairs are listed but not reported, so a pair that goes from overdue to
// anomalous counts as recovered. ParseAlerts accepts the same two states, and both must change
// together.
bool IsAlert(std::string_view aState) {
  return aState == HealthStateName(EHealthState::Overdue) || aState == HealthStateName(EHealthState::Failing);
}

// Failures are logged and not passed on, because this also runs in the monitor's constructor. The
// number logged is of rows read, including those that Apply ignores.
void RebuildFromHistory(bool aOnlyWhenMarked) {
  try {
    const auto started = std::chrono::steady_clock::now();
    std::int64_t runs = 0;
    const auto countingScan = [&](const std::function<void(const THealthRun&)>& aSink) {
      FleetHealth::ScanHistory([&](const THealthRun& aRun) {
        ++runs;
        aSink(aRun);
      });
    };
    if (aOnlyWhenMarked) {
      if (!FleetHealth::Tracker().RebuildIfMarked(countingScan)) return;
    } else {
      FleetHealth::Tracker().Rebuild(countingScan);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    WriteDebugLine(ESL_Info, fmt::format("TFleetHealthMonitor.Rebuild: {} runs read in {} ms", runs, ms));
  } catch (const std::exception& e) {
    // Tried again at the next check.
    FleetHealth::Tracker().MarkForRebuild();
    TDBBase::LogFailure("TFleetHealthMonitor.Rebuild", e);
  }
}

// Whether the stores keep their data in PostgreSQL (a database that several nodes may share).
bool OnSharedDatabase() {
  try {
    return ConfiguredDatabase().Backend == EDBBackend::PostgreSQL;
  } catch (const std::exception&) {
    return false;  // the stores refused the setting already
  }
}

}  // namespace

// Fills the tracker in the caller's thread before the check thread starts, so the first check does
// not judge an empty tracker if the history could be read. The thread comes last, as it uses the
// follower and the loaded alerts.
TFleetHealthMonitor::TFleetHealthMonitor(TOnChange aOnChange, TMayReport aMayReport)
    : FOnChange(std::move(aOnChange)), FMayReport(std::move(aMayReport)) {
  WriteDebugLine(ESL_Debug, "TFleetHealthMonitor.Create");
  FleetHealth::Tracker().SetSettings(THealthSettings::FromServiceSettings());
  if (OnSharedDatabase()) {
    FFollower = std::make_shared<THealthFollower>(FleetHealth::Tracker(), std::make_shared<TDBFleetHealth>());
    FInStep = Follow();
    std::lock_guard guard(gFollowerLock);
    // Made known only after the first attempt to follow, so CatchUp does not get in its way.
    gFollower = FFollower;
  } else {
    RebuildFromHistory(false);
    // Has to come before the first check, which would otherwise report every alert in force again.
    LoadReported();
  }
  FThread = std::thread([this, interval = CheckInterval()] {
    if (FFollower)
      ExecuteFollowing(interval);
    else
      Execute(interval);
  });
}

TFleetHealthMonitor::~TFleetHealthMonitor() {
  WriteDebugLine(ESL_Debug, "TFleetHealthMonitor.Destroy");
  if (FFollower) {
    std::lock_guard guard(gFollowerLock);
    // Another monitor may have put its own follower here since; that one is left in place.
    if (gFollower.lock() == FFollower) gFollower.reset();
  }
  {
    // Changed under the lock, so the thread can't miss it between testing the flag and going to
    // sleep.
    std::lock_guard guard(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

// The lock is released during the work, so the destructor can set the flag at any time; the thread
// ends after the step in hand. A failed check is logged and tried again after the interval.
void TFleetHealthMonitor::Execute(std::chrono::milliseconds aInterval) {
  std::unique_lock lock(FLock);
  while (!FTerminated) {
    lock.unlock();
    RebuildFromHistory(true);
    try {
      Check(NowUTC());
    } catch (const std::exception& e) {
      TDBBase::LogFailure("TFleetHealthMonitor.Check", e);
    }
    lock.lock();
    FWake.wait_for(lock, aInterval, [this] { return FTerminated; });
  }
}

// Two rhythms in one thread: it looks for new rows at least every kHealthFollowInterval, but
// checks for alerts only every aInterval. The first check is due at once.
void TFleetHealthMonitor::ExecuteFollowing(std::chrono::milliseconds aInterval) {
  using Clock = std::chrono::steady_clock;
  const auto look = std::min<std::chrono::milliseconds>(aInterval, kHealthFollowInterval);
  auto nextCheck = Clock::now();
  std::unique_lock lock(FLock);
  while (!FTerminated) {
    lock.unlock();
    FInStep = Follow();
    if (Clock::now() >= nextCheck) {
      try {
        Check(NowUTC());
      } catch (const std::exception& e) {
        TDBBase::LogFailure("TFleetHealthMonitor.Check", e);
      }
      nextCheck = Clock::now() + aInterval;
    }
    lock.lock();
    const auto untilCheck = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - Clock::now());
    // Sleeps until the next look or the next check, whichever comes first. A check that is already
    // due gives a negative time, which becomes 0.
    FWake.wait_for(lock, std::clamp(untilCheck, std::chrono::milliseconds(0), look), [this] { return FTerminated; });
  }
}

// True when the whole pause has passed, false when the monitor is ending, which makes a waiting
// rebuild give up. FLock must not be held by the caller.
bool TFleetHealthMonitor::Pause(std::chrono::milliseconds aPause) {
  std::unique_lock lock(FLock);
  return !FWake.wait_for(lock, aPause, [this] { return FTerminated; });
}

// The first failure after a success goes to LogFailure; the repeats are only written as warnings
// to the debug log. This way an outage that spans many looks does not fill the other log.
void TFleetHealthMonitor::NoteFollowFailure(std::string_view aOperation, const std::exception& aFailure) {
  if (std::exchange(FFollowFailing, true))
    WriteDebugPair(ESL_Warning, aOperation, aFailure.what());
  else
    TDBBase::LogFailure(aOperation, aFailure);
}

// Returns whether the tracker matches the history now. The result is kept in FInStep, without
// which CheckShared reports nothing.
bool TFleetHealthMonitor::Follow() {
  try {
    if (FFollower->Look(true) == THealthFollower::ELook::CaughtUp) {
      FFollowFailing = false;
      return true;
    }
  } catch (const std::exception& e) {
    NoteFollowFailure("TFleetHealthMonitor.Follow", e);
    return false;
  }
  try {
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::int64_t> runs = FFollower->Rebuild([this](auto aPause) { return Pause(aPause); });
    if (!runs) return false;  // the monitor ends
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    WriteDebugLine(ESL_Info, fmt::format("TFleetHealthMonitor.Rebuild: {} runs read in {} ms", *runs, ms));
    FFollowFailing = false;
    return true;
  } catch (const std::exception& e) {
    // Tried again at the next look.
    FleetHealth::Tracker().MarkForRebuild();
    NoteFollowFailure("TFleetHealthMonitor.Rebuild", e);
    return false;
  }
}

// An empty aAlert means that the pair has left the alert states. The listener is given the
// previous state, or "none" when there was no alert before.
void TFleetHealthMonitor::Report(const FleetHealthStructRecord& aNow, const std::string& aAlert,
                                 const std::string& aPrevious) const {
  if (!aAlert.empty())
    LogServerStatus(ESL_Warning, fmt::format("Fleet health: {} / {} is {}: {}", aNow.ComputerName, aNow.ProfileName,
                                             aNow.State, aNow.Reason));
  else
    LogServerStatus(ESL_Info, fmt::format("Fleet health: {} / {} has recovered (now {})", aNow.ComputerName,
                                          aNow.ProfileName, aNow.State));
  if (FOnChange) FOnChange(aNow, aPrevious.empty() ? "none" : aPrevious);
}

// Reports only differences from the last check. A change from overdue to failing is a difference
// too and is reported, while an alert that merely lasts is not.
void TFleetHealthMonitor::Check(TDateTime aNow) {
  if (FFollower) return CheckShared(aNow);
  std::map<std::string, std::string> reported;
  bool changed = false;
  for (const FleetHealthStructRecord& record : FleetHealth::Tracker().Evaluate(aNow)) {
    const std::string key = PairKey(record.ComputerName, record.ProfileName);
    const std::string alert = IsAlert(record.State) ? record.State : std::string();
    const auto before = FReported.find(key);
    const std::string previous = before == FReported.end() ? std::string() : before->second;
    if (alert != previous) {
      changed = true;
      Report(record, alert, previous);
    }
    if (!alert.empty()) reported.emplace(key, alert);
  }
  // Pairs whose runs were all deleted are forgotten without a word.
  changed = changed || reported.size() != FReported.size();
  // The new map replaces the old one as a whole, which also drops recovered and vanished pairs.
  // The file is written only when something changed.
  FReported.swap(reported);
  if (changed) SaveReported();
}

void TFleetHealthMonitor::CheckShared(TDateTime aNow) {
  // A tracker that is not in step with the history would report (or forget) what it
  // does not know.
  if (!FInStep || (FMayReport && !FMayReport())) return;
  TDBFleetHealth& store = FFollower->Store();
  // The shared table, not this node's memory, says what was already reported, whichever node did
  // it.
  const std::map<std::string, std::string> reported = store.Alerts();
  std::vector<FleetHealthStructRecord> records;  // of the first changes, in that order
  std::vector<TDBFleetHealth::TAlertChange> changes;
  std::set<std::string> known;
  for (FleetHealthStructRecord& record : FleetHealth::Tracker().Evaluate(aNow)) {
    std::string key = PairKey(record.ComputerName, record.ProfileName);
    std::string alert = IsAlert(record.State) ? record.State : std::string();
    const auto before = reported.find(key);
    std::string previous = before == reported.end() ? std::string() : before->second;
    known.insert(key);
    if (alert == previous) continue;
    // The key has been copied into known already, so it can be moved here.
    changes.push_back({std::move(key), std::move(previous), std::move(alert)});
    records.push_back(std::move(record));
  }
  // Pairs whose runs were all deleted are forgotten without a word.
  for (const auto& [key, state] : reported)
    if (!known.contains(key)) changes.push_back({key, state, {}});
  if (changes.empty()) return;
  // Recorded first: a change that another node recorded (or a node that dies after the
  // record and before the report) is not reported twice.
  const std::vector<bool> recorded = store.RecordAlerts(changes);
  // Changes for vanished pairs were added after all the others, so records and changes agree in
  // their first entries, and the loop ends before the silent ones.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (recorded[i]) Report(records[i], changes[i].Now, changes[i].Previous);
}

// Without a file the map stays empty, and the first check reports all alerts in force.
void TFleetHealthMonitor::LoadReported() {
  FReported.clear();
  std::ifstream in(AlertsFile(), std::ios::binary);
  if (!in) return;
  try {
    FReported = ParseAlerts(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  } catch (const std::exception& e) {
    // A damaged file only means the alerts in force are reported once more.
    FReported.clear();
    WriteDebugPair(ESL_Warning, "TFleetHealthMonitor.LoadReported", e.what());
  }
}

// Writes to a second file and renames it, so a crash while writing leaves the former list intact.
// A failure is only logged: FReported still holds the alerts in memory, and the next change writes
// them again.
void TFleetHealthMonitor::SaveReported() const {
  boost::json::array entries;
  for (const auto& [key, state] : FReported) {
    const auto cut = key.find('\n');
    entries.push_back(boost::json::object{
        {"ComputerName", key.substr(0, cut)}, {"ProfileName", key.substr(cut + 1)}, {"State", state}});
  }
  const fs::path file = AlertsFile();
  const fs::path partial = file.string() + ".partial";
  try {
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << boost::json::serialize(entries);
      // A stream does not raise by itself on a full disk, so the flush is tested before the
      // rename; the block closes the file first.
      if (!out.flush()) throw std::runtime_error("Unable to write " + partial.string());
    }
    fs::rename(partial, file);
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    WriteDebugPair(ESL_Warning, "TFleetHealthMonitor.SaveReported", e.what());
  }
}

}  // namespace vlm
