#include "service/host/maintenance.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/stores/audit_store.h"
#include "service/stores/database_backup.h"
#include "service/stores/db_base.h"
#include "service/stores/disk_reserve.h"
#include "service/stores/history_store.h"
#include "service/stores/status_store.h"

namespace vlm {

// ---- timer thread ----

TThreadTimer::TThreadTimer(std::uint32_t aInterval, TTimerEvent aOnTimer)
    : FInterval(aInterval), FOnTimer(std::move(aOnTimer)), FThread([this] { Execute(); }) {}

TThreadTimer::~TThreadTimer() {
  {
    std::lock_guard guard(FLock);
    FTerminated = true;
  }
  FTerminateEvent.notify_all();
  if (FThread.joinable()) FThread.join();
}

std::uint32_t TThreadTimer::Interval() const {
  std::lock_guard guard(FLock);
  return FInterval;
}

void TThreadTimer::SetInterval(std::uint32_t aInterval) {
  std::lock_guard guard(FLock);
  FInterval = aInterval;
}

bool TThreadTimer::Terminated() const {
  std::lock_guard guard(FLock);
  return FTerminated;
}

void TThreadTimer::Execute() {
  std::unique_lock lock(FLock);
  while (!FTerminated) {
    const bool woken =
        FTerminateEvent.wait_for(lock, std::chrono::milliseconds(FInterval), [this] { return FTerminated; });
    if (woken) break;
    if (!FOnTimer) continue;
    lock.unlock();
    try {
      FOnTimer(*this);
    } catch (const std::exception& e) {
      // A handler that lets a failure escape does not end the timer.
      TDBBase::LogFailure("TThreadTimer.Execute", e);
    } catch (...) {
      WriteDebugLine(ESL_Error, "TThreadTimer.Execute: unknown failure");
    }
    lock.lock();
  }
}

// ---- scheduler ----

namespace {

// A date-time as whole milliseconds, so that window ends given in seconds compare exactly.
std::int64_t ToMs(TDateTime aValue) { return std::llround(aValue * static_cast<double>(kMsPerDay)); }

}  // namespace

TMaintenance::TMaintenance(const ConfigStructRecord& aSettings, TMaintenanceClock aClock, std::function<bool()> aMayRun)
    : FClock(std::move(aClock)), FMayRun(std::move(aMayRun)), FSettings(aSettings) {
  WriteDebugLine(ESL_Debug, "TMaintenance.Create");
  TDiskReserve::Ensure();
  FPruneDBTimer = std::make_unique<TThreadTimer>(FClock.Interval, [this](TThreadTimer& t) { PruneDBTimerTimer(t); });
  FBackupDBTimer = std::make_unique<TThreadTimer>(FClock.Interval, [this](TThreadTimer& t) { BackupDBTimerTimer(t); });
}

TMaintenance::~TMaintenance() {
  WriteDebugLine(ESL_Debug, "TMaintenance.Destroy");
  // A backup that is running stops within one copy step and keeps the previous copy.
  TDatabaseBackup::RequestStop();
  FPruneDBTimer.reset();
  FBackupDBTimer.reset();
}

bool TMaintenance::ShouldRun(TDateTime aNow, std::int32_t aStartSecs, std::int32_t aEndSecs, TDateTime aLastRun) {
  const std::int64_t now = ToMs(aNow);
  const std::int64_t midnight = ToMs(std::floor(aNow));
  const std::int64_t start = midnight + static_cast<std::int64_t>(aStartSecs) * 1000;
  const std::int64_t end = midnight + static_cast<std::int64_t>(aEndSecs) * 1000;
  const std::int64_t last = ToMs(aLastRun);
  const bool nowInWindow = now >= start && now <= end;
  const bool lastInWindow = last >= start && last <= end;
  return nowInWindow && !lastInWindow;
}

ConfigStructRecord TMaintenance::Settings() const {
  std::lock_guard guard(FSettingsLock);
  return FSettings;
}

void TMaintenance::PruneDBTimerTimer(TThreadTimer&) {
  // The room for deletes comes back once the disk has space again.
  TDiskReserve::Ensure();
  if (FMayRun && !FMayRun()) return;
  try {
    PruneDB();
  } catch (const std::exception& e) {
    TDBBase::LogFailure("TMaintenance.PruneDBTimerTimer", e);
  }
}

void TMaintenance::BackupDBTimerTimer(TThreadTimer&) {
  if (FMayRun && !FMayRun()) return;
  try {
    BackupDB();
  } catch (const std::exception& e) {
    TDBBase::LogFailure("TMaintenance.BackupDBTimerTimer", e);
  }
}

void TMaintenance::PruneDB() {
  std::int32_t days = 0;
  {
    std::lock_guard guard(FSettingsLock);
    if (FSettings.DeleteOlderThanDays <= 0 || FSettings.DeleteStartTimeSecs < 0 || FSettings.DeleteEndTimeSecs < 0)
      return;
    const TDateTime now = FClock.Now();
    if (!ShouldRun(now, FSettings.DeleteStartTimeSecs, FSettings.DeleteEndTimeSecs, FSettings.LastDBPruneTime)) return;
    FSettings.LastDBPruneTime = now;
    days = FSettings.DeleteOlderThanDays;
    WriteDebugLine(ESL_Debug, "TMaintenance.PruneDBTimerTimer");
    TServiceSettings::SetLastDBPrune(now);
  }
  // A failure of the status pruning ends this run before the history pruning.
  TDBStatus2::DeleteExpiredStatus(days, ETL_Days);
  TDBHistory2::DeleteHistory(days, ETL_Days, std::string(), std::string(), true);
  // The audit trail is kept as long as the history.
  TDBAudit2::DeleteOlderThanDays(days);
  metrics::StampNow(metrics::ServiceMetrics().lastPruneSuccess);
}

void TMaintenance::BackupDB() {
  TDateTime now = 0;
  {
    std::lock_guard guard(FSettingsLock);
    if (!FSettings.DoDBBackup || FSettings.BackupStartTimeSecs < 0 || FSettings.BackupEndTimeSecs < 0) return;
    now = FClock.Now();
    if (!ShouldRun(now, FSettings.BackupStartTimeSecs, FSettings.BackupEndTimeSecs, FSettings.LastDBBackupTime)) return;
    FSettings.LastDBBackupTime = now;
    WriteDebugLine(ESL_Debug, "TMaintenance.BackupDBTimerTimer");
    TServiceSettings::SetLastDBBackup(now);
  }
  // The outcome is not looked at: a tick that finds another backup running still counts
  // as the day's run, and the backup logs its own failures.
  TDatabaseBackup::BackupDatabases(now);
}

}  // namespace vlm
