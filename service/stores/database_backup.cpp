#include "service/stores/database_backup.h"

#include <fmt/format.h>

#include <mutex>

#include "model/records.h"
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

// The folder's text ending in '/'.
std::string FolderText(const fs::path& aFolder) {
  std::string text = aFolder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

void ExecuteOn(sqlite3* aDB, const char* aSQL) {
  if (sqlite3_exec(aDB, aSQL, nullptr, nullptr, nullptr) != SQLITE_OK) throw EDBError::FromConnection(aDB);
}

}  // namespace

const std::vector<std::string>& TDatabaseBackup::FullBackupFileNames() {
  // The agent register is not part of the backup.
  static const std::vector<std::string> names{"history.db", "ipaddresses.db", "hostnames.db",
                                              "sessions2.db", "users.db",      "status2.db",
                                              "audit.db"};
  return names;
}

void TDatabaseBackup::SetBeforeFileHook(std::function<void(const std::string&)> aHook) {
  std::lock_guard guard(gHookLock);
  gBeforeFileHook = std::move(aHook);
}

std::string TDatabaseBackup::WeekdayFolderName(TDateTime aNow) {
  return fmt::format("Backup{}", DecodeDateTime(aNow).dayOfWeek);
}

int TDatabaseBackup::Backup() {
  int result = 0;
  for (const auto& name : FDBNames) {
    FSourceFile = FSourcePath + name;
    FBackupFile = FBackupPath + name;
    RunBeforeFileHook(FSourceFile);
    result += BackupDatabase(FSourceFile, FBackupFile, true);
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
    do {
      rc = sqlite3_backup_step(backup, aPagesPerStep);
      const int primary = rc & 0xff;
      if (primary == SQLITE_OK) {
        sqlite3_sleep(aSleepMs);
        busySteps = 0;
      } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        sqlite3_sleep(aSleepMs);
        ++busySteps;
      }
    } while (((rc & 0xff) == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) &&
             busySteps != kMaxBusySteps);
    sqlite3_backup_finish(backup);
    result = sqlite3_extended_errcode(copy.Handle());
    // Giving up after busy steps leaves an incomplete copy, which finish does not report.
    if (busySteps == kMaxBusySteps && IsSuccess(result)) result = rc;
  } else {
    result = sqlite3_extended_errcode(copy.Handle());
  }
  if (began) sqlite3_exec(aSource, "COMMIT;", nullptr, nullptr, nullptr);
  copy.Close();
  return result;
}

int TDatabaseBackup::BackupDatabase(const std::string& aSource, const std::string& aCopy, bool aCompact) {
  LogServerStatus(ESL_Info, "Database backup: " + aSource);
  TDBConnection source(aSource);
  try {
    sqlite3_initialize();
    source.Open(SQLITE_OPEN_READONLY);
    const int rc = BackupDb(source.Handle(), aCopy, kPagesPerStep, kSleepMs);
    if (!IsSuccess(rc)) throw EDBError::FromCode(rc);
    if (aCompact) {
      // The copy becomes one self-contained file (no write-ahead log beside it).
      TDBConnection copy(aCopy);
      copy.Open(SQLITE_OPEN_READWRITE);
      ExecuteOn(copy.Handle(), "PRAGMA journal_mode = DELETE;");
      ExecuteOn(copy.Handle(), "VACUUM;");
      copy.Close();
    }
    source.Close();
    return 0;
  } catch (const std::exception& e) {
    // A failed file never counts as success, whichever connection the failure came from.
    int code = source.IsOpen() ? (sqlite3_extended_errcode(source.Handle()) & 0xff) : SQLITE_OK;
    if (code == SQLITE_OK) {
      const auto* dbFailure = dynamic_cast<const EDBError*>(&e);
      code = dbFailure != nullptr && dbFailure->PrimaryCode() != SQLITE_OK ? dbFailure->PrimaryCode() : SQLITE_ERROR;
    }
    LogServerStatus(ESL_Info, fmt::format("Database backup failed ({}): {}", code, e.what()));
    return code;
  }
}

bool TDatabaseBackup::RunLocked(const std::string& aFolderName, const std::vector<std::string>& aCandidates) {
  std::unique_lock lock(gBackupLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  LogServerStatus(ESL_Info, "Database backup starting");
  try {
    TDatabaseBackup backup;
    backup.SetSourcePath(FolderText(ServiceDataFolder()));
    backup.SetBackupPath(backup.SourcePath() + aFolderName + "/");
    fs::create_directories(backup.SourcePath());
    fs::create_directories(backup.BackupPath());
    for (const auto& name : aCandidates) {
      std::error_code ec;
      if (fs::exists(backup.SourcePath() + name, ec)) backup.AddDBName(name);
    }
    backup.Backup();
  } catch (const std::exception& e) {
    LogServerStatus(ESL_Info, fmt::format("Database backup failed ({}): {}", SQLITE_ERROR, e.what()));
  }
  LogServerStatus(ESL_Info, "Database backup completed");
  return true;
}

bool TDatabaseBackup::BackupDatabases() { return BackupDatabases(Now()); }

bool TDatabaseBackup::BackupDatabases(TDateTime aNow) {
  return RunLocked(WeekdayFolderName(aNow), FullBackupFileNames());
}

bool TDatabaseBackup::BackupUsers() { return RunLocked(kUsersBackupFolderName, {"users.db"}); }

}  // namespace vlm
