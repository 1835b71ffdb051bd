/*
 * Copies the service's SQLite files, and the PostgreSQL database where that is configured, into a
 * folder below the data folder, and puts such a folder's files back. RunLocked creates one
 * TDatabaseBackup per run and has Backup send each file through BackupDatabase: page copy,
 * compaction, verification, then a rename over the previous copy. Work is done under a partial
 * name until it is proven, so a failed file leaves its earlier copy alone. BackupDb leaves the
 * source's row counts in FSourceCounts for VerifyCopy. RequestStop raises a process-wide count
 * that running backups poll between steps.
 */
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
#include <stdexcept>

#include "model/records.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/log/service_paths.h"
#include "service/stores/db_backend.h"
#include "service/stores/db_base.h"
#include "service/stores/pg_dump.h"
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
    // Copied under the lock and called after it is released, so a hook may itself call
    // SetBeforeFileHook without a deadlock.
    hook = gBeforeFileHook;
  }
  if (hook) hook(aSource);
}

constexpr int kPagesPerStep = 500;
constexpr int kSleepMs = 0;
constexpr int kMaxBusySteps = 250;

bool IsSuccess(int aCode) {
  // Extended result codes keep the primary code in the low byte: 266 (SQLITE_IOERR_READ) & 0xff is
  // 10 (SQLITE_IOERR).
  const int primary = aCode & 0xff;
  return primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE;
}

bool GoesOn(int aCode) {
  const int primary = aCode & 0xff;
  // SQLITE_DONE is left out on purpose: it ends the copy loop, while busy and locked are worth
  // another try.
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
  // Most of these files usually do not exist, and a failed removal is not reported.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(aPath + suffix, ignored);
}

void SyncFolder(const fs::path& aFolder) noexcept {
  // A rename is an entry in the folder, so the folder needs its own fsync before the new name is
  // sure to survive a power loss. If it cannot be opened, the step is skipped.
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A copy that is whole on disk but does not hold what its source held.
class EBackupVerification : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TBackupRowCounts CountRowsOn(sqlite3* aDB) {
  std::vector<std::string> tables;
  {
    sqlite3_stmt* handle = nullptr;
    if (sqlite3_prepare_v2(aDB, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1,
                           &handle, nullptr) != SQLITE_OK)
      throw EDBError::FromConnection(aDB);
    TStatement list(handle);
    while (sqlite3_step(handle) == SQLITE_ROW) tables.push_back(list.ColumnText(0));
  }
  TBackupRowCounts counts;
  for (const auto& table : tables) {
    sqlite3_stmt* handle = nullptr;
    std::string quoted;
    // Inside a quoted SQL name a double quote is written twice: the table a"b becomes "a""b".
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    const std::string sql = "SELECT count(*) FROM \"" + quoted + "\"";
    if (sqlite3_prepare_v2(aDB, sql.c_str(), -1, &handle, nullptr) != SQLITE_OK) throw EDBError::FromConnection(aDB);
    TStatement count(handle);
    // count(*) without grouping yields exactly one row, so any other answer is an error.
    if (sqlite3_step(handle) != SQLITE_ROW) throw EDBError::FromConnection(aDB);
    counts[table] = count.ColumnInt64(0);
  }
  return counts;
}

// Asked by SQLite while it compacts a copy: a non-zero answer interrupts the work.
int StopProgress(void* aBackup) { return static_cast<const TDatabaseBackup*>(aBackup)->StopRequested() ? 1 : 0; }

}  // namespace

// Remembers the count at creation, so no flag has to be reset. Created at 4, a backup stops once
// RequestStop makes it 5; one created afterwards starts from 5 and runs.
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
    // The count is atomic, yet it is raised under the lock: otherwise PauseOrStop could check it,
    // miss the change and sleep through the notification.
    std::lock_guard guard(gStopLock);
    ++gStopRequests;
  }
  gStopChanged.notify_all();
}

bool TDatabaseBackup::StopRequested() const { return gStopRequests.load() != FStopGeneration; }

bool TDatabaseBackup::PauseOrStop(int aMs) const {
  // Without a delay the stop request is still polled, but no lock is taken.
  if (aMs <= 0) return StopRequested();
  std::unique_lock lock(gStopLock);
  // True as soon as a stop arrives, false when the pause ran its full length.
  return gStopChanged.wait_for(lock, std::chrono::milliseconds(aMs), [this] { return StopRequested(); });
}

void TDatabaseBackup::SetPace(int aPagesPerStep, int aStepDelayMs) {
  // SQLite reads a negative count as all remaining pages, which would leave no gap in which to
  // stop, and zero would copy nothing. Values below 1 therefore fall back to 500.
  FPagesPerStep = aPagesPerStep > 0 ? aPagesPerStep : kPagesPerStep;
  FStepDelayMs = std::max(aStepDelayMs, kSleepMs);
}

std::string TDatabaseBackup::WeekdayFolderName(TDateTime aNow) {
  // The name holds just the weekday, so a folder comes round again after a week and its copies are
  // replaced file by file.
  return fmt::format("Backup{}", DecodeDateTime(aNow).dayOfWeek);
}

int TDatabaseBackup::Backup() {
  int result = 0;
  FFailedNames.clear();
  for (const auto& name : FDBNames) {
    FSourceFile = FSourcePath + name;
    FBackupFile = FBackupPath + name;
    // Stands for the files not started after a stop: they are listed as failed without being
    // opened.
    int code = SQLITE_INTERRUPT;
    if (!StopRequested()) {
      RunBeforeFileHook(FSourceFile);
      code = BackupDatabase(FSourceFile, FBackupFile, true);
    }
    if (code != 0) FFailedNames.push_back(name);
    // Only zero has a meaning in the sum, namely that each file succeeded. Failures of 5 and 9
    // give 14, which is the code of neither.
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
  // BEGIN is deferred and takes no snapshot by itself; this first read does.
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
        // Only busy steps in a row count towards kMaxBusySteps. One step that copies pages starts
        // the count again from 0.
        busySteps = 0;
      } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        ++busySteps;
      }
      if (GoesOn(rc)) stopped = PauseOrStop(aSleepMs);
    } while (GoesOn(rc) && busySteps != kMaxBusySteps && !stopped);
    sqlite3_backup_finish(backup);
    // The backup API leaves its error on the destination connection, so that one is asked and not
    // the source.
    result = sqlite3_extended_errcode(copy.Handle());
    // Giving up after busy steps or at a stop leaves an incomplete copy, which finish
    // does not report.
    if (stopped) {
      result = SQLITE_INTERRUPT;
    } else if (busySteps == kMaxBusySteps && IsSuccess(result)) {
      // Here rc is busy or locked, which the caller treats as a failure; the connection's own code
      // may still read as success.
      result = rc;
    }
  } else {
    result = sqlite3_extended_errcode(copy.Handle());
  }
  // What the copy must hold: the rows of the snapshot it was taken from.
  FSourceCounts.reset();
  // Counted while the read transaction is open, so rows the stores added since the copy began are
  // not taken for missing ones. Without the transaction there is no fixed state to compare with,
  // and the counts stay unset.
  if (began && IsSuccess(result)) {
    try {
      FSourceCounts = CountRowsOn(aSource);
    } catch (const EDBError&) {
      // Left uncompared; the integrity check still runs.
    }
  }
  if (began) sqlite3_exec(aSource, "COMMIT;", nullptr, nullptr, nullptr);
  copy.Close();
  return result;
}

int TDatabaseBackup::BackupDatabase(const std::string& aSource, const std::string& aCopy, bool aCompact) {
  LogServerStatus(ESL_Info, "Database backup: " + aSource);
  const std::string partial = aCopy + kBackupPartialSuffix;
  // Declared outside the try block so that the handler can still ask this connection for its error
  // code.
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
      // SQLite calls the handler about every 1000 virtual machine instructions. Without it a long
      // VACUUM could not be interrupted; with it the statement fails and ExecuteOn throws.
      sqlite3_progress_handler(copy.Handle(), 1000, StopProgress, this);
      ExecuteOn(copy.Handle(), "PRAGMA journal_mode = DELETE;");
      ExecuteOn(copy.Handle(), "VACUUM;");
      copy.Close();
    }
    if (StopRequested()) throw EDBError::FromCode(SQLITE_INTERRUPT);
    // Runs after the compaction, so the file that is checked is the very one that gets the final
    // name.
    if (std::string failure = VerifyCopy(partial, FSourceCounts); !failure.empty()) throw EBackupVerification(failure);
    // Only a whole copy replaces the previous one.
    fs::rename(partial, aCopy);
    SyncFolder(fs::path(aCopy).parent_path());
    source.Close();
    return 0;
  } catch (const std::exception& e) {
    RemoveCopy(partial);
    // Asked first, because an interrupted statement also arrives here as an exception and should
    // be logged as a stop, not as an error.
    if (StopRequested()) {
      LogServerStatus(ESL_Warning, fmt::format("Database backup stopped: {} was not copied", aSource));
      return SQLITE_INTERRUPT;
    }
    if (dynamic_cast<const EBackupVerification*>(&e) != nullptr) {
      LogServerStatus(ESL_Error, fmt::format("Database backup verification failed: {}: {}", aSource, e.what()));
      return SQLITE_CORRUPT;
    }
    // A failed file never counts as success, whichever connection the failure came from.
    int code = source.IsOpen() ? (sqlite3_extended_errcode(source.Handle()) & 0xff) : SQLITE_OK;
    // The source may report no error when the copy's side failed. A full disk there gives the
    // exception's 13 (SQLITE_FULL); a failed rename carries no SQLite code and becomes
    // SQLITE_ERROR.
    if (code == SQLITE_OK) {
      const auto* dbFailure = dynamic_cast<const EDBError*>(&e);
      code = dbFailure != nullptr && dbFailure->PrimaryCode() != SQLITE_OK ? dbFailure->PrimaryCode() : SQLITE_ERROR;
    }
    LogServerStatus(ESL_Error, fmt::format("Database backup failed ({}): {}", code, e.what()));
    return code;
  }
}

TBackupRowCounts TDatabaseBackup::CountRows(sqlite3* aDB) { return CountRowsOn(aDB); }

// Answers with the problem as text, empty when none was found. Exceptions are turned into text as
// well, so a copy that cannot be opened counts as failed.
std::string TDatabaseBackup::VerifyCopy(const std::string& aCopy, const std::optional<TBackupRowCounts>& aExpected) {
  try {
    TDBConnection copy(aCopy);
    copy.Open(SQLITE_OPEN_READONLY);
    std::string problems;
    {
      sqlite3_stmt* handle = nullptr;
      if (sqlite3_prepare_v2(copy.Handle(), "PRAGMA integrity_check;", -1, &handle, nullptr) != SQLITE_OK)
        throw EDBError::FromConnection(copy.Handle());
      TStatement check(handle);
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(handle)) == SQLITE_ROW) {
        const std::string line = check.ColumnText(0);
        // The check answers with the single row "ok", or with one row for each problem; the
        // problems are joined into one text.
        if (line != "ok") problems += (problems.empty() ? "" : "; ") + line;
      }
      // A loop ended by an error would otherwise leave problems empty and pass the copy as intact.
      if (rc != SQLITE_DONE) throw EDBError::FromConnection(copy.Handle());
    }
    if (!problems.empty()) return "integrity check: " + problems;
    if (aExpected) {
      const TBackupRowCounts found = CountRowsOn(copy.Handle());
      for (const auto& [table, rows] : *aExpected) {
        const auto it = found.find(table);
        // No count is ever -1, so a table missing from the copy is reported even when it was empty
        // in the source.
        const std::int64_t copied = it == found.end() ? -1 : it->second;
        if (copied != rows) return fmt::format("table {} holds {} rows where the source held {}", table, copied, rows);
      }
    }
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool TDatabaseBackup::BackupPostgreSql(const std::string& aURI) {
  const std::string partial = FBackupPath + kPgDumpFileName + kBackupPartialSuffix;
  // This text remains when a stop came before the dump began, and it leads to the failure branch
  // below.
  std::string failure = "stopped";
  if (!StopRequested()) {
    LogServerStatus(ESL_Info, "Database backup: PostgreSQL database");
    // The dump gets PauseOrStop for its waits, so a stop request reaches it as it reaches the file
    // copies.
    failure = DumpPostgreSqlDatabase(aURI, partial, [this](int aMs) { return PauseOrStop(aMs); });
  }
  if (failure.empty()) {
    // Only a proven dump replaces the previous one.
    fs::rename(partial, FBackupPath + kPgDumpFileName);
    SyncFolder(FBackupPath);
    return true;
  }
  FFailedNames.push_back(kPgDumpFileName);
  // A missing dump tool is logged as a warning only, but the run still counts as incomplete.
  if (failure == kPgDumpMissingText)
    LogServerStatus(ESL_Warning, failure);
  else if (StopRequested())
    LogServerStatus(ESL_Warning, "Database backup stopped: the PostgreSQL database was not dumped");
  else
    LogServerStatus(ESL_Error, "Database backup failed: PostgreSQL database: " + failure);
  return false;
}

bool TDatabaseBackup::RunLocked(const std::string& aFolderName, const std::vector<std::string>& aCandidates,
                                bool aWithPostgreSql) {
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
      // A candidate without a file is left out and does not make the backup fail.
      if (fs::exists(backup.SourcePath() + name, ec)) backup.AddDBName(name);
    }
    copied = backup.Backup() == 0;
    if (aWithPostgreSql) {
      // The stores that keep their tables in PostgreSQL have no file above.
      const TDatabaseChoice database = ConfiguredDatabase();
      // The dump stands on the left of && so that it runs even when a file has already failed.
      if (database.Backend == EDBBackend::PostgreSQL)
        copied = backup.BackupPostgreSql(database.ConnectionURI) && copied;
    }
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
  std::int32_t generations = 1;
  try {
    // A missing setting, 0 and -3 all end up as 1, the single weekday folder.
    generations = std::max(TServiceSettings::ReadInt(kBackupGenerationsSetting).value_or(1), 1);
  } catch (const std::exception&) {
    // A value that is no number keeps the single folder of the day.
  }
  if (generations == 1) {
    const bool done = RunLocked(WeekdayFolderName(aNow), FullBackupFileNames(), true);
    if (done) metrics::StampNow(metrics::ServiceMetrics().lastBackupSuccess);
    return done;
  }
  const std::string folder = DatedFolderName(aNow);
  const bool copied = RunLocked(folder, FullBackupFileNames(), true);
  std::error_code ignored;
  if (!copied) {
    // An incomplete generation is no generation: the earlier ones stay as they are.
    fs::remove_all(ServiceDataFolder() / folder, ignored);
    return false;
  }
  std::vector<std::string> dated;
  // Reached only after a complete run, so the new folder is among those counted and a failed run
  // never pushes out an older generation.
  for (const auto& entry : fs::directory_iterator(ServiceDataFolder(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ignored) && name.starts_with(kDatedBackupPrefix)) dated.push_back(name);
  }
  // The names have fixed-width parts from year down to second, so sorting them as text puts the
  // oldest first.
  std::sort(dated.begin(), dated.end());
  // Written as a sum because the sizes are unsigned: with 2 folders and 3 generations, 2 - 3 would
  // wrap to a huge number. With 5 folders and 3 generations, indexes 0 and 1 are removed.
  for (std::size_t i = 0; i + static_cast<std::size_t>(generations) < dated.size(); ++i) {
    fs::remove_all(ServiceDataFolder() / dated[i], ignored);
    LogServerStatus(ESL_Info, "Database backup generation removed: " + dated[i]);
  }
  metrics::StampNow(metrics::ServiceMetrics().lastBackupSuccess);
  return true;
}

std::string TDatabaseBackup::DatedFolderName(TDateTime aNow) {
  const DateTimeParts p = DecodeDateTime(aNow);
  // Zero padding matters for the clean-up in BackupDatabases: month 3 is written 03 and sorts
  // before 12, where a bare 3 would sort after it.
  return fmt::format("{}{:04}-{:02}-{:02}-{:02}{:02}{:02}", kDatedBackupPrefix, p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

// Shares the lock with the full backup, so it returns false while one is running.
bool TDatabaseBackup::BackupUsers() { return RunLocked(kUsersBackupFolderName, {"users.db"}, false); }

// Each copy found is checked before a live file is touched, so a damaged backup changes nothing.
// The stores must have their files closed: an open handle follows a renamed file, and later writes
// would go into the set-aside folder.
TDatabaseBackup::TRestoreOutcome TDatabaseBackup::Restore(const fs::path& aBackupFolder, TDateTime aNow) {
  std::error_code ec;
  if (!fs::is_directory(aBackupFolder, ec))
    throw std::runtime_error(fmt::format("Not a backup folder: {}", aBackupFolder.string()));
  std::vector<std::string> names;
  for (const auto& name : FullBackupFileNames()) {
    const fs::path copy = aBackupFolder / name;
    // Files missing from the backup are passed over and their live counterparts stay: a folder
    // holding just users.db replaces only that database.
    if (!fs::exists(copy, ec)) continue;
    // No row counts are kept with a backup, so only the integrity check applies here.
    if (const std::string failure = VerifyCopy(copy.string(), std::nullopt); !failure.empty())
      throw std::runtime_error(fmt::format("The backup {} is damaged: {}", copy.string(), failure));
    names.push_back(name);
  }
  if (names.empty()) throw std::runtime_error(fmt::format("No database of the service in {}", aBackupFolder.string()));

  const fs::path data = ServiceDataFolder();
  const DateTimeParts p = DecodeDateTime(aNow);
  TRestoreOutcome outcome;
  outcome.SetAside = data / fmt::format("Replaced-{:04}-{:02}-{:02}-{:02}{:02}{:02}", p.year, p.month, p.day, p.hour,
                                        p.minute, p.second);
  fs::create_directories(outcome.SetAside);
  for (const auto& name : names) {
    // The side files have to move along with their database. SQLite could otherwise apply an old
    // journal or write-ahead log to the restored file.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const fs::path live = data / (name + suffix);
      if (fs::exists(live, ec)) fs::rename(live, outcome.SetAside / (name + suffix));
    }
    const fs::path partial = data / (name + kBackupPartialSuffix);
    // Copied under the partial name first, so the live name never stands for a half-written
    // database. A partial file left from an earlier run is overwritten.
    fs::copy_file(aBackupFolder / name, partial, fs::copy_options::overwrite_existing);
    fs::rename(partial, data / name);
    outcome.Restored.push_back(name);
  }
  SyncFolder(data);
  return outcome;
}

}  // namespace vlm
