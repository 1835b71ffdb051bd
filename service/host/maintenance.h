// The maintenance scheduler: once a day, inside the time windows the administrator
// configured, it prunes old status messages and run history and backs up the databases.
//
// Two timer threads wake every minute; each asks whether the current local time lies in
// its task's window (seconds after local midnight, both ends included) and whether the
// task has not yet run in that window. The last-run time is recorded (in the scheduler's
// copy of the settings and in the settings file) before the work starts, so a run that
// fails or is interrupted is not repeated in the same window. A window whose end lies
// before its start never runs. A failing run is logged and the timer keeps going.
// Every pruning tick also makes the disk reserve again when the disk has room (see
// TDiskReserve).
//
// With several service nodes on one database only the node that runs the maintenance
// (aMayRun, asked at every tick before a task) prunes and backs up; the others skip
// their ticks, the disk reserve excepted (every node has its own disk).
//
// The server core creates the scheduler at the end of every start and frees it at every
// stop; freeing it stops a running backup (the previous copies stay) and waits for a
// running pruning to finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/datetime.h"
#include "model/records.h"

namespace vlm {

// A thread that calls its handler every Interval milliseconds (counted from the end of
// the previous call) until it is destroyed. Destruction wakes the thread at once and
// waits for a handler that is running to return.
class TThreadTimer {
 public:
  using TTimerEvent = std::function<void(TThreadTimer& aSender)>;

  // Starts the thread at once.
  TThreadTimer(std::uint32_t aInterval, TTimerEvent aOnTimer);
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  std::uint32_t Interval() const;
  // Takes effect from the next wait on.
  void SetInterval(std::uint32_t aInterval);
  // True once destruction has begun; a long handler may look at it to end early.
  bool Terminated() const;

 private:
  void Execute();

  std::uint32_t FInterval;
  TTimerEvent FOnTimer;
  mutable std::mutex FLock;
  std::condition_variable FTerminateEvent;
  bool FTerminated = false;
  std::thread FThread;  // last: starts after everything it uses is in place
};

// Where the scheduler reads the local time and how long its timers wait; the defaults are
// the system clock and one minute.
struct TMaintenanceClock {
  std::function<TDateTime()> Now = [] { return vlm::Now(); };
  std::uint32_t Interval = 60000;
};

class TMaintenance {
 public:
  // Copies the settings, then starts the pruning timer and the backup timer. Without
  // aMayRun the tasks always may run.
  explicit TMaintenance(const ConfigStructRecord& aSettings, TMaintenanceClock aClock = {},
                        std::function<bool()> aMayRun = {});
  // Asks a running backup to stop, then stops the pruning timer and the backup timer,
  // each after its running task ends.
  ~TMaintenance();
  TMaintenance(const TMaintenance&) = delete;
  TMaintenance& operator=(const TMaintenance&) = delete;

  // Whether a daily task runs at the local time aNow: aNow lies in the window from
  // aStartSecs to aEndSecs after the midnight of aNow's day (both ends included) and
  // aLastRun does not. Exact to the millisecond.
  static bool ShouldRun(TDateTime aNow, std::int32_t aStartSecs, std::int32_t aEndSecs, TDateTime aLastRun);

  // One tick of each timer: runs the task when its window says so. Failures are logged
  // and not raised.
  void PruneDBTimerTimer(TThreadTimer& aSender);
  void BackupDBTimerTimer(TThreadTimer& aSender);

  // The scheduler's copy of the settings, with the last-run times it recorded.
  ConfigStructRecord Settings() const;

 private:
  void PruneDB();
  void BackupDB();

  TMaintenanceClock FClock;
  std::function<bool()> FMayRun;
  mutable std::mutex FSettingsLock;
  ConfigStructRecord FSettings;
  std::unique_ptr<TThreadTimer> FPruneDBTimer;
  std::unique_ptr<TThreadTimer> FBackupDBTimer;
};

}  // namespace vlm
