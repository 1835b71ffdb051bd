// Fleet health: for every computer and profile pair of the run history, how its backups
// are doing, learned from its own recent runs.
//
// The tracker keeps, per pair (names compared without regard to ASCII case, like the
// history's columns), the last runs and the last successful runs (a ring of 20 each),
// the newest run, the newest success and the current streak of failed runs. It is fed
// each run after the history has stored it, and rebuilt from the history with one
// ordered scan of a few columns at start and after runs were deleted.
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "model/records.h"
#include "model/wrappers.h"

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

  // Feeds every run of the history, oldest first, to its argument.
  using TRunScan = std::function<void(const std::function<void(const THealthRun&)>&)>;
  // Replaces what is known by what aScan reads. Runs added meanwhile are kept (once).
  void Rebuild(const TRunScan& aScan);
  // Runs were deleted: the next RebuildIfMarked rebuilds.
  void MarkForRebuild();
  bool RebuildIfMarked(const TRunScan& aScan);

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
}  // namespace FleetHealth

// The periodic check of the running server: rebuilds the tracker at its start and after
// deletes, and writes a warning to the status log when a pair becomes overdue or failing
// and an info line when it leaves those states, once per change. What was reported is
// kept in "health_alerts.json" of the data folder, so a restart does not report again.
class TFleetHealthMonitor {
 public:
  // Told of each reported change: the pair now, and the alert state it leaves
  // ("overdue", "failing", or "none").
  using TOnChange = std::function<void(const FleetHealthStructRecord& aNow, std::string_view aPrevious)>;

  // Reads the settings, rebuilds the tracker from the history (before it returns) and
  // starts the check thread.
  explicit TFleetHealthMonitor(TOnChange aOnChange = {});
  ~TFleetHealthMonitor();
  TFleetHealthMonitor(const TFleetHealthMonitor&) = delete;
  TFleetHealthMonitor& operator=(const TFleetHealthMonitor&) = delete;

  // One check at the UTC time aNow (the check thread's work).
  void Check(TDateTime aNow);

 private:
  void Execute(std::chrono::milliseconds aInterval);
  void LoadReported();
  void SaveReported() const;

  TOnChange FOnChange;
  std::map<std::string, std::string> FReported;  // pair key -> "overdue" / "failing"
  std::mutex FLock;
  std::condition_variable FWake;
  bool FTerminated = false;
  std::thread FThread;
};

}  // namespace vlm
