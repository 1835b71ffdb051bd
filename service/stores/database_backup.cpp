#include "service/stores/database_backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "model/records.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/log/service_paths.h"
#include "service/stores/db_base.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace fs = std::filesystem;

namespace {

// One backup at a time in the whole process; a second request does not wait.
std::mutex gBackupLock;

std::mutex gHookLock;
std::function<void(const std::string&)> gBeforeFileHook;

// Stop requests: a backup stops when the count has changed since it was created.
std::atomic<std::uint64_t> gStopRequests{0};
std::mutex gStopLock;
std::condition_variable gStopChanged;

void RunBeforeFileHook(const std::string& aSource) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard guard(gHookLock);
    hook = gBeforeFileHook;
  }
  if (hook) hook(aSource);
}

constexpr int kPagesPerStep = 500;
constexpr int kSleepMs = 0;
constexpr int kMaxBusySteps = 250;

bool IsSuccess(int aCode) {
  const int primary = aCode & 0xff;
  return primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE;
}

bool GoesOn(int aCode) {
  const int primary = aCode & 0xff;
  return primary == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The folder's text ending in '/'.
std::string FolderText(const fs::path& aFolder) {
  std::string text = aFolder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

void ExecuteOn(sqlite3* aDB, const char* aSQL) {
  if (sqlite3_exec(aDB, aSQL, nullptr, nullptr, nullptr) != SQLITE_OK) throw EDBError::FromConnection(aDB);
}

// A copy under its temporary name and the files SQLite may keep beside it.
void RemoveCopy(const std::string& aPath) noexcept {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(aPath + suffix, ignored);
}

void SyncFolder(const fs::path& aFolder) noexcept {
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Asked by SQLite while it compacts a copy: a non-zero answer interrupts the work.
int StopProgress(void* aBackup) { return static_cast<const TDatabaseBackup*>(aBackup)->StopRequested() ? 1 : 0; }

}  // namespace

TDatabaseBackup::TDatabaseBackup() : FStopGeneration(gStopRequests.load()) {}

const std::vector<std::string>& TDatabaseBackup::FullBackupFileNames() {
  // The agent register is not part of the backup.
  static const std::vector<std::string> names{"history.db", "ipaddresses.db", "hostnames.db", "sessions2.db",
                                              "users.db",   "status2.db",     "audit.db"};
  return names;
}

void TDatabaseBackup::SetBeforeFileHook(std::function<void(const std::string&)> aHook) {
  std::lock_guard guard(gHookLock);
  gBeforeFileHook = std::move(aHook);
}

void TDatabaseBackup::RequestStop() {
  {
    std::lock_guard guard(gStopLock);
    ++gStopRequests;
  }
  gStopChanged.notify_all();
}

bool TDatabaseBackup::StopRequested() const { return gStopRequests.load() != FStopGeneration; }

bool TDatabaseBackup::PauseOrStop(int aMs) const {
  if (aMs <= 0) return StopRequested();
  std::unique_lock lock(gStopLock);
  return gStopChanged.wait_for(lock, std::chrono::milliseconds(aMs), [this] { return StopRequested(); });
}

void TDatabaseBackup::SetPace(int aPagesPerStep, int aStepDelayMs) {
  FPagesPerStep = aPagesPerStep > 0 ? aPagesPerStep : kPagesPerStep;
  FStepDelayMs = std::max(aStepDelayMs, kSleepMs);
}

std::string TDatabaseBackup::WeekdayFolderName(TDateTime aNow) {
  return fmt::format("Backup{}", DecodeDateTime(aNow).dayOfWeek);
}

int TDatabaseBackup::Backup() {
  int result = 0;
  FFailedNames.clear();
  for (const auto& name : FDBNames) {
    FSourceFile = FSourcePath + name;
    FBackupFile = FBackupPath + name;
    int code = SQLITE_INTERRUPT;
    if (!StopRequested()) {
      RunBeforeFileHook(FSourceFile);
      code = BackupDatabase(FSourceFile, FBackupFile, true);
    }
    if (code != 0) FFailedNames.push_back(name);
    result += code;
  }
  return result;
}

int TDatabaseBackup::BackupDb(sqlite3* aSource, const std::string& aCopyPath, int aPagesPerStep, int aSleepMs) {
  TDBConnection copy(aCopyPath);
  try {
    copy.Open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  } catch (const EDBError& e) {
    return e.ExtendedCode();
  }
  // A read transaction held on the source for the whole copy: the copy is one
  // consistent snapshot, and writes of the stores meanwhile (which WAL lets go on) do
  // not restart it.
  const bool began = sqlite3_exec(aSource, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (began) sqlite3_exec(aSource, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);

  int result = SQLITE_OK;
  sqlite3_backup* backup = sqlite3_backup_init(copy.Handle(), "main", aSource, "main");
  if (backup != nullptr) {
    int busySteps = 0;
    int rc = SQLITE_OK;
    bool stopped = false;
    do {
      rc = sqlite3_backup_step(backup, aPagesPerStep);
      const int primary = rc & 0xff;
      if (primary == SQLITE_OK) {
        busySteps = 0;
      } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        ++busySteps;
      }
      if (GoesOn(rc)) stopped = PauseOrStop(aSleepMs);
    } while (GoesOn(rc) && busySteps != kMaxBusySteps && !stopped);
    sqlite3_backup_finish(backup);
    result = sqlite3_extended_errcode(copy.Handle());
    // Giving up after busy steps or at a stop leaves an incomplete copy, which finish
    // does not report.
    if (stopped) {
      result = SQLITE_INTERRUPT;
    } else if (busySteps == kMaxBusySteps && IsSuccess(result)) {
      result = rc;
    }
  } else {
    result = sqlite3_extended_errcode(copy.Handle());
  }
  if (began) sqlite3_exec(aSource, "COMMIT;", nullptr, nullptr, nullptr);
  copy.Close();
  return result;
}

int TDatabaseBackup::BackupDatabase(const std::string& aSource, const std::string& aCopy, bool aCompact) {
  LogServerStatus(ESL_Info, "Database backup: " + aSource);
  const std::string partial = aCopy + kBackupPartialSuffix;
  TDBConnection source(aSource);
  try {
    sqlite3_initialize();
    source.Open(SQLITE_OPEN_READONLY);
    RemoveCopy(partial);  // left by a run that was killed
    const int rc = BackupDb(source.Handle(), partial, FPagesPerStep, FStepDelayMs);
    if (!IsSuccess(rc)) throw EDBError::FromCode(rc);
    if (aCompact) {
      // The copy becomes one self-contained file (no write-ahead log beside it).
      TDBConnection copy(partial);
      copy.Open(SQLITE_OPEN_READWRITE);
      sqlite3_progress_handler(copy.Handle(), 1000, StopProgress, this);
      ExecuteOn(copy.Handle(), "PRAGMA journal_mode = DELETE;");
      ExecuteOn(copy.Handle(), "VACUUM;");
      copy.Close();
    }
    if (StopRequested()) throw EDBError::FromCode(SQLITE_INTERRUPT);
    // Only a whole copy replaces the previous one.
    fs::rename(partial, aCopy);
    SyncFolder(fs::path(aCopy).parent_path());
    source.Close();
    return 0;
  } catch (const std::exception& e) {
    RemoveCopy(partial);
    if (StopRequested()) {
      LogServerStatus(ESL_Warning, fmt::format("Database backup stopped: {} was not copied", aSource));
      return SQLITE_INTERRUPT;
    }
    // A failed file never counts as success, whichever connection the failure came from.
    int code = source.IsOpen() ? (sqlite3_extended_errcode(source.Handle()) & 0xff) : SQLITE_OK;
    if (code == SQLITE_OK) {
      const auto* dbFailure = dynamic_cast<const EDBError*>(&e);
      code = dbFailure != nullptr && dbFailure->PrimaryCode() != SQLITE_OK ? dbFailure->PrimaryCode() : SQLITE_ERROR;
    }
    LogServerStatus(ESL_Error, fmt::format("Database backup failed ({}): {}", code, e.what()));
    return code;
  }
}

bool TDatabaseBackup::RunLocked(const std::string& aFolderName, const std::vector<std::string>& aCandidates) {
  std::unique_lock lock(gBackupLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    WriteDebugLine(ESL_Info, "Database backup refused: another backup is running");
    return false;
  }
  LogServerStatus(ESL_Info, "Database backup starting");
  TDatabaseBackup backup;
  bool copied = false;
  try {
    backup.SetPace(TServiceSettings::ReadInt(kTestBackupPagesPerStepSetting).value_or(kPagesPerStep),
                   TServiceSettings::ReadInt(kTestBackupStepDelaySetting).value_or(kSleepMs));
    backup.SetSourcePath(FolderText(ServiceDataFolder()));
    backup.SetBackupPath(backup.SourcePath() + aFolderName + "/");
    fs::create_directories(backup.SourcePath());
    fs::create_directories(backup.BackupPath());
    for (const auto& name : aCandidates) {
      std::error_code ec;
      if (fs::exists(backup.SourcePath() + name, ec)) backup.AddDBName(name);
    }
    copied = backup.Backup() == 0;
    if (!copied)
      LogServerStatus(ESL_Error, fmt::format("Database backup incomplete: not copied: {}; their previous copies in {} "
                                             "are kept",
                                             fmt::join(backup.FailedNames(), ", "), backup.BackupPath()));
  } catch (const std::exception& e) {
    LogServerStatus(ESL_Error, fmt::format("Database backup failed ({}): {}", SQLITE_ERROR, e.what()));
  }
  LogServerStatus(ESL_Info, backup.StopRequested() ? "Database backup stopped" : "Database backup completed");
  return copied;
}

bool TDatabaseBackup::BackupDatabases() { return BackupDatabases(Now()); }

bool TDatabaseBackup::BackupDatabases(TDateTime aNow) {
  const bool done = RunLocked(WeekdayFolderName(aNow), FullBackupFileNames());
  if (done) metrics::StampNow(metrics::ServiceMetrics().lastBackupSuccess);
  return done;
}

bool TDatabaseBackup::BackupUsers() { return RunLocked(kUsersBackupFolderName, {"users.db"}); }

}  // namespace vlm
