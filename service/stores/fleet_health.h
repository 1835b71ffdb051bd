// Fleet health: for every computer and profile pair of the run history, how its backups
// are doing, learned from its own recent runs.
//
// The tracker keeps, per pair (names compared without regard to ASCII case, like the
// history's columns), the last runs and the last successful runs (a ring of 20 each),
// the newest run, the newest success and the current streak of failed runs. It is fed
// each run after the history has stored it, and rebuilt from the history with one
// ordered scan of a few columns at start and after runs were deleted. On a PostgreSQL
// database that several nodes share, it is fed from the database instead: the runs every
// node stores (THealthFollower).
//
// Run results: a failure is what the console counts as failed, unknown codes included;
// "Running" is neither and is left out; every other code is a success. A run has no end
// time, so its size is compared by bytes (copied to the destination plus copied to the
// source) and files (scanned) only.
//
// States, in the order they win:
//   failing    the last HealthFailingRuns (3) runs or more failed;
//   overdue    nothing succeeded within HealthOverdueFactor (2) times the expected
//              interval since the last success (since the first run when none succeeded);
//   anomalous  the last run succeeded but its bytes or files lie more than
//              HealthAnomalyMADs (4) median absolute deviations from the median of the
//              successful runs before it (at least 5 of them);
//   learning   fewer than 3 successful runs so far;
//   ok         everything else.
// The expected interval is the median gap between the last 20 successful runs, clamped to
// HealthMinIntervalMins (60) .. HealthMaxIntervalHours (168); the ceiling while fewer
// than two successes are known.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

enum class EHealthState { Ok, Learning, Anomalous, Overdue, Failing };
inline constexpr std::size_t kHealthStateCount = 5;
// "ok", "learning", "anomalous", "overdue", "failing".
std::string_view HealthStateName(EHealthState aState);

// Settings values of the fleet health.
inline constexpr std::string_view kHealthMinIntervalMinsSetting = "HealthMinIntervalMins";
inline constexpr std::string_view kHealthMaxIntervalHoursSetting = "HealthMaxIntervalHours";
inline constexpr std::string_view kHealthOverdueFactorSetting = "HealthOverdueFactor";
inline constexpr std::string_view kHealthFailingRunsSetting = "HealthFailingRuns";
inline constexpr std::string_view kHealthAnomalyMADsSetting = "HealthAnomalyMADs";
inline constexpr std::string_view kHealthCheckMinsSetting = "HealthCheckMins";
// For tests only: the check's interval in milliseconds instead of HealthCheckMins.
inline constexpr std::string_view kTestHealthCheckMsSetting = "TestHealthCheckMs";

struct THealthSettings {
  std::int32_t MinIntervalMins = 60;
  std::int32_t MaxIntervalHours = 24 * 7;
  std::int32_t OverdueFactor = 2;
  std::int32_t FailingRuns = 3;
  std::int32_t AnomalyMADs = 4;
  // The settings file's values; a value missing or below 1 keeps its default.
  static THealthSettings FromServiceSettings();
};

// What the tracker keeps of one run.
struct THealthRun {
  std::string ComputerName;
  std::string ProfileName;
  TDateTime Time = 0;  // ThreadStartTime, UTC
  std::int32_t RunResult = 0;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  static THealthRun FromRecord(const HistoryStructRecord& aRecord);
};

using THealthCounts = std::array<std::int64_t, kHealthStateCount>;

class TFleetHealth {
 public:
  explicit TFleetHealth(THealthSettings aSettings = {});

  void SetSettings(const THealthSettings& aSettings);

  // A run the history has stored.
  void Add(const THealthRun& aRun);
  // A run this node's history store has stored: added, unless a THealthFollower feeds
  // the tracker from the database (which then holds the run, and reads it from there).
  void AddStored(const THealthRun& aRun);

  // Feeds every run of the history, oldest first, to its argument.
  using TRunScan = std::function<void(const std::function<void(const THealthRun&)>&)>;
  // Replaces what is known by what aScan reads. Runs added meanwhile are kept (once).
  void Rebuild(const TRunScan& aScan);
  // Runs were deleted: the next RebuildIfMarked rebuilds.
  void MarkForRebuild();
  bool RebuildIfMarked(const TRunScan& aScan);
  // Whether MarkForRebuild was called since the last rebuild began.
  bool Marked() const;

  // Every pair at the UTC time aNow, ordered by computer and profile.
  std::vector<FleetHealthStructRecord> Evaluate(TDateTime aNow) const;
  // The first aMaxRecords pairs and, when more exist, one more whose Reason is the limit
  // marker; aMaxRecords < 1: every pair.
  FleetHealthArray Listing(TDateTime aNow, std::int64_t aMaxRecords) const;
  // How many pairs are in each state (indexed by EHealthState).
  THealthCounts CountsByState(TDateTime aNow) const;

 private:
  struct TPoint {
    TDateTime Time = 0;
    std::int64_t Bytes = 0;
    std::int64_t Files = 0;
    bool Failed = false;
    friend bool operator==(const TPoint&, const TPoint&) = default;
  };
  struct TPair {
    std::string ComputerName;
    std::string ProfileName;
    std::deque<TPoint> Recent;     // the last runs, oldest first
    std::deque<TPoint> Successes;  // the last successful runs (one more than Recent), oldest first
    TDateTime FirstRunTime = 0;
    TDateTime LastRunTime = 0;
    std::int32_t LastRunResult = 0;
    TDateTime LastSuccessTime = 0;
    std::int32_t FailedInARow = 0;
    std::int32_t RunsSeen = 0;
    mutable std::optional<std::string> AnomalyCache;  // AnomalyOf, until the next run
  };
  using TPairs = std::map<std::string, TPair>;

  static void Apply(TPairs& aPairs, const THealthRun& aRun);
  // Why the pair's last run stands out, or empty; kept until the pair changes.
  const std::string& AnomalyOf(const TPair& aPair) const;
  FleetHealthStructRecord Judge(const TPair& aPair, TDateTime aNow) const;

  mutable std::mutex FLock;
  THealthSettings FSettings;
  TPairs FPairs;
  bool FRebuilding = false;
  std::vector<THealthRun> FAddedWhileRebuilding;
  std::uint64_t FDeletes = 0;  // counts MarkForRebuild
  std::uint64_t FDeletesBuilt = 0;
  int FFollowers = 0;  // THealthFollower objects feeding the tracker (AddStored adds nothing then)
  friend class THealthFollower;
};

// The fleet health's part of a PostgreSQL database (the store "fleet_health"; PostgreSQL
// only): the alerts last reported (table VLMHealthAlerts, one row per pair in alert:
// computer and profile in lower case, "overdue" or "failing"), and the reads of the
// history by which a node follows the runs of every node (see THealthFollower).
class TDBFleetHealth : public TDBBase {
 public:
  TDBFleetHealth();

  // Connects and makes the table (the first node to do so takes over the alerts its
  // health_alerts.json held). Fails on SQLite.
  std::string Connect(bool aCreateTables) override;

  // Counts the delete statements on VLMHistory (a trigger of the table); 0 before the first.
  std::int64_t HistoryDeletes();
  // The last row number VLMHistory handed out (to an insert that may not have committed,
  // or was rolled back); 0 before the first.
  std::int64_t LastRowNumber();
  // The transactions (virtual transaction ids) that hold an insert lock on VLMHistory now:
  // every insert takes it before it draws its row number, and keeps it until it ends.
  std::set<std::string> Inserters();
  using TNumberedRun = std::function<void(std::int64_t aRowNumber, const THealthRun& aRun)>;
  // The runs numbered above aRowNumber, in the order of their numbers.
  void RunsAfter(std::int64_t aRowNumber, const TNumberedRun& aSink);
  // Every run, oldest first.
  void AllRuns(const TNumberedRun& aSink);

  // The alerts reported: pair key (FleetHealth::PairKey) -> "overdue" / "failing".
  std::map<std::string, std::string> Alerts();
  // One change of a pair's alert: Previous and Now are "overdue", "failing" or empty.
  struct TAlertChange {
    std::string Key;
    std::string Previous;
    std::string Now;
  };
  // Records the changes in one transaction, each only when the table still holds its
  // previous state: whether each was recorded (false: another node recorded it first, or
  // the table has moved on).
  std::vector<bool> RecordAlerts(const std::vector<TAlertChange>& aChanges);
};

// Keeps a tracker in step with the history of a PostgreSQL database that several nodes
// share, so that it counts the runs of every node, each once.
//
// VLMHistory numbers its rows (rowid, an identity drawn one value at a time: in the order
// in which the inserts ran). A look reads the rows numbered above the settled number and
// applies those it has not applied yet. The numbers up to the settled one are done with:
// each is a row that was applied, or none that will ever come (a rolled-back insert
// leaves its number unused). Rows of concurrent transactions become visible out of the
// order of their numbers, so the settled number moves only past inserts known to be over:
// a settling look notes the last number handed out, then the transactions that hold an
// insert lock on VLMHistory; once none of those holds it any more (at that look or a
// later one), every number up to the one noted is a committed row, which that look
// reads, or none, and the settled number becomes the one noted.
//
// Deletes on any node count up VLMHistoryDeletes in their own transaction: a look that
// finds the count changed (or the tracker marked) asks for a rebuild, which reads every
// run and follows on from there.
class THealthFollower {
 public:
  // Feeds aTracker from here on (its AddStored adds nothing while the follower lives);
  // aStore is connected by the first look or rebuild when it is not yet.
  THealthFollower(TFleetHealth& aTracker, std::shared_ptr<TDBFleetHealth> aStore);
  ~THealthFollower();
  THealthFollower(const THealthFollower&) = delete;
  THealthFollower& operator=(const THealthFollower&) = delete;

  enum class ELook { CaughtUp, RebuildDue };
  // Reads and applies the runs stored since the last look. aSettle (the monitor's
  // thread) also moves the settled number on; without it the look only reads and never
  // waits for other transactions (a call that catches up first). RebuildDue: runs were
  // deleted, or the tracker was marked or never built; nothing was read. Raises when the
  // database cannot be read (the next look tries again).
  ELook Look(bool aSettle);
  // Rebuilds the tracker from every run of the history and follows on from there. Waits
  // first for the inserts in flight to end, pausing with aPause between two looks at
  // them (aPause answers false: stop waiting); answers the runs read, or nothing when it
  // stopped (the tracker stays as it was). Raises when the database cannot be read.
  using TPause = std::function<bool(std::chrono::milliseconds)>;
  std::optional<std::int64_t> Rebuild(const TPause& aPause);
  // Whether a rebuild runs now (a call does not wait for it).
  bool Rebuilding() const noexcept { return FRebuilding.load(); }
  // Whether the last look or rebuild could read the database (a call does not wait for
  // one that cannot).
  bool Readable() const noexcept { return FReadable.load(); }
  // The settled number (see above).
  std::int64_t Settled() const;
  TDBFleetHealth& Store() const noexcept { return *FStore; }

 private:
  void Open();
  ELook LookLocked(bool aSettle);
  std::optional<std::int64_t> RebuildLocked(const TPause& aPause);

  TFleetHealth& FTracker;
  std::shared_ptr<TDBFleetHealth> FStore;
  mutable std::mutex FLock;  // one look or rebuild at a time
  std::atomic<bool> FRebuilding{false};
  std::atomic<bool> FReadable{false};
  bool FBuilt = false;
  std::int64_t FDeletes = 0;              // HistoryDeletes before the last rebuild
  std::int64_t FSettled = 0;              // see above
  std::set<std::int64_t> FApplied;        // numbers above FSettled already applied
  std::optional<std::int64_t> FNoted;     // the number noted by a settling look, and
  std::set<std::string> FNotedInserters;  // the inserts then in flight not yet seen to end
};

namespace FleetHealth {
// The tracker of the running server.
TFleetHealth& Tracker();
// Reads the runs of the history (the file of the data folder, or the PostgreSQL database
// of the setting "Database"), oldest first, through a connection of its own (read-only
// on SQLite; the history store's work goes on meanwhile).
void ScanHistory(const std::function<void(const THealthRun&)>& aSink);
// The counts of the running server's pairs now (for the metrics).
THealthCounts CountsNow();
// On a shared database: reads the runs the nodes stored since the running server's
// follower last looked, so that a listing made next counts every run committed before
// (nothing while a rebuild runs, or while the database cannot be read; nothing on SQLite).
void CatchUp();
// The key of a pair: computer and profile in lower case, separated by a line break.
std::string PairKey(std::string_view aComputer, std::string_view aProfile);
}  // namespace FleetHealth

// How often the check thread reads the runs of the other nodes on a shared database (at
// most; the check interval when that is shorter).
inline constexpr std::chrono::seconds kHealthFollowInterval{2};

// The periodic check of the running server: rebuilds the tracker at its start and after
// deletes, and writes a warning to the status log when a pair becomes overdue or failing
// and an info line when it leaves those states, once per change. What was reported is
// kept in "health_alerts.json" of the data folder, so a restart does not report again.
//
// On PostgreSQL (a database that several nodes may share) the tracker follows the
// database instead (THealthFollower): the check thread looks at it every
// kHealthFollowInterval and rebuilds at the look that finds runs deleted on any node.
// Only a node that may report (aMayReport: the node that runs the maintenance) reports
// changes, and what was reported is kept in the table VLMHealthAlerts, each change
// recorded there before it is reported and only when the table still held the state it
// leaves, so that a change is reported by one node once, and a node that takes over goes
// on from what was reported before.
class TFleetHealthMonitor {
 public:
  // Told of each reported change: the pair now, and the alert state it leaves
  // ("overdue", "failing", or "none").
  using TOnChange = std::function<void(const FleetHealthStructRecord& aNow, std::string_view aPrevious)>;
  // Whether this node reports the changes now; empty: it always does.
  using TMayReport = std::function<bool()>;

  // Reads the settings, rebuilds the tracker from the history (before it returns) and
  // starts the check thread.
  explicit TFleetHealthMonitor(TOnChange aOnChange = {}, TMayReport aMayReport = {});
  ~TFleetHealthMonitor();
  TFleetHealthMonitor(const TFleetHealthMonitor&) = delete;
  TFleetHealthMonitor& operator=(const TFleetHealthMonitor&) = delete;

  // One check at the UTC time aNow (the check thread's work).
  void Check(TDateTime aNow);

 private:
  void Execute(std::chrono::milliseconds aInterval);
  void LoadReported();
  void SaveReported() const;
  // The status line and the notice of one reported change.
  void Report(const FleetHealthStructRecord& aNow, const std::string& aAlert, const std::string& aPrevious) const;

  // PostgreSQL: the check thread's loop, one look at the database (a rebuild when one is
  // due; whether the tracker is in step now), a pause between two looks (false once the
  // monitor ends), and one check against the table of alerts.
  void ExecuteFollowing(std::chrono::milliseconds aInterval);
  bool Follow();
  bool Pause(std::chrono::milliseconds aPause);
  void CheckShared(TDateTime aNow);
  // A failure of the looks goes to the status log once, until a look succeeds again.
  void NoteFollowFailure(std::string_view aOperation, const std::exception& aFailure);

  TOnChange FOnChange;
  TMayReport FMayReport;
  std::map<std::string, std::string> FReported;  // pair key -> "overdue" / "failing"
  std::shared_ptr<THealthFollower> FFollower;    // PostgreSQL only
  bool FInStep = false;                          // the last look found the tracker in step
  bool FFollowFailing = false;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FTerminated = false;
  std::thread FThread;
};

}  // namespace vlm
