// Copies of the live service databases, taken with SQLite's online backup interface
// while the stores keep using them, into folders below the service data folder:
//   "Backup1" .. "Backup7"  the full backup, one folder per day of the week (1 Sunday),
//                           each reused a week later;
//   "Users Backup"          the users database alone, taken before its schema upgrade.
// With the setting BackupGenerations above 1 the full backup goes instead into a dated
// folder "Backup-YYYY-MM-DD-HHMMSS" (local time) each time, and only the newest
// BackupGenerations dated folders are kept; an incomplete one is removed at once.
// Each copy is checked before it counts: opened read-only, "PRAGMA integrity_check" and
// the rows of every table compared with the snapshot of the source it was copied from; a
// copy that fails is reported at the error level and does not replace the previous one.
// Each copy is made under a temporary name beside its final one ("<name>.partial"),
// compacted with "VACUUM;" and only then renamed over the previous copy, so a copy that
// fails or is stopped leaves the previous one whole. One backup runs at a time in the
// process; a request made while one runs is refused at once. RequestStop ends a running
// backup between two steps of its copy.
// With a PostgreSQL database (setting "Database") the stores kept there have no file to
// copy: the full backup also dumps that database with pg_dump into "postgresql.dump" of
// the same folder (pg_dump.h), proven with pg_restore before it replaces the previous
// dump. Without pg_dump the backup says so in the status log (kPgDumpMissingText) and
// counts as incomplete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/datetime.h"

namespace vlm {

inline constexpr const char* kUsersBackupFolderName = "Users Backup";
inline constexpr const char* kDatedBackupPrefix = "Backup-";
inline constexpr std::string_view kBackupGenerationsSetting = "BackupGenerations";
// What a copy is called until it is complete: the copy's name with this added.
inline constexpr const char* kBackupPartialSuffix = ".partial";
// Settings values for tests only: pages per copy step (default 500) and a pause after
// each step in milliseconds (default none), to make a small file take long to copy.
inline constexpr std::string_view kTestBackupPagesPerStepSetting = "TestBackupPagesPerStep";
inline constexpr std::string_view kTestBackupStepDelaySetting = "TestBackupStepDelayMs";

// The rows of each table of a database, by table name.
using TBackupRowCounts = std::map<std::string, std::int64_t>;

class TDatabaseBackup {
 public:
  // A stop requested before this point does not concern the new backup.
  TDatabaseBackup();

  // Folder of the live databases and folder of the copies; both end in '/'.
  const std::string& SourcePath() const { return FSourcePath; }
  void SetSourcePath(std::string aPath) { FSourcePath = std::move(aPath); }
  const std::string& BackupPath() const { return FBackupPath; }
  void SetBackupPath(std::string aPath) { FBackupPath = std::move(aPath); }
  // The pair being copied.
  const std::string& SourceFile() const { return FSourceFile; }
  const std::string& BackupFile() const { return FBackupFile; }
  // The database file names to copy, in order.
  const std::vector<std::string>& DBNames() const { return FDBNames; }
  void SetDBNames(const std::vector<std::string>& aNames) { FDBNames = aNames; }
  void AddDBName(std::string aName) { FDBNames.push_back(std::move(aName)); }

  // Pages copied per step and the pause after each step (500 and 0 by default).
  void SetPace(int aPagesPerStep, int aStepDelayMs);

  // Copies every file of DBNames from SourcePath to BackupPath, with compaction;
  // returns the sum of the per-file results (0 when all succeeded). After a stop
  // request the files not yet copied are left out and count as failed.
  int Backup();
  // Copies one file; 0 on success, else a non-zero SQLite result code (the failure is
  // logged at the error level and nothing is raised; the previous copy stays).
  int BackupDatabase(const std::string& aSource, const std::string& aCopy, bool aCompact);
  // The online copy from an open connection into the file aCopyPath: aPagesPerStep pages
  // per step, aSleepMs between steps; gives up after 250 busy or locked steps in a row,
  // and with SQLITE_INTERRUPT when a stop is requested. Returns the SQLite result code
  // of the copy.
  int BackupDb(sqlite3* aSource, const std::string& aCopyPath, int aPagesPerStep, int aSleepMs);
  // Why the copy aCopy is not fit to restore: its integrity check fails, or (aExpected
  // given) a table holds another number of rows. Empty when it is fit.
  static std::string VerifyCopy(const std::string& aCopy, const std::optional<TBackupRowCounts>& aExpected);
  static TBackupRowCounts CountRows(sqlite3* aDB);
  // The names of DBNames that the last Backup did not copy.
  const std::vector<std::string>& FailedNames() const { return FFailedNames; }

  // The full backup into "Backup<day of week>" of the data folder. True when every
  // file was copied; false at once when another backup is running, and false when a
  // file could not be copied or the backup was stopped (the reasons are in the status
  // log at the error level).
  static bool BackupDatabases();
  // The same into aNow's weekday folder (aNow is local time).
  static bool BackupDatabases(TDateTime aNow);
  // The users database alone into "Users Backup"; same result.
  static bool BackupUsers();
  // Stops the backup that is running now, if any, within one copy step: its copy in
  // progress is removed and the previous copy kept. Backups started later run normally.
  static void RequestStop();
  // True once RequestStop was called after this backup was created.
  bool StopRequested() const;

  // "Backup1" (Sunday) .. "Backup7" (Saturday) for the local date aNow.
  static std::string WeekdayFolderName(TDateTime aNow);
  // "Backup-2024-03-05-140700" for the local time aNow.
  static std::string DatedFolderName(TDateTime aNow);
  // Called with the source path of each file just before it is copied; none by
  // default. Lets a test keep a backup running while it makes a second request.
  static void SetBeforeFileHook(std::function<void(const std::string&)> aHook);

  struct TRestoreOutcome {
    std::vector<std::string> Restored;  // the database files put in place
    std::filesystem::path SetAside;     // where the files they replaced are now
  };
  // Puts the databases of aBackupFolder into the data folder; the service must not run.
  // Every database of the full backup that the folder holds is checked first (integrity)
  // and nothing changes when one fails; then the live files of those databases (with
  // their journals) are moved into "Replaced-YYYY-MM-DD-HHMMSS" of the data folder and the
  // copies put in their place. Raises std::runtime_error saying why it did not restore.
  static TRestoreOutcome Restore(const std::filesystem::path& aBackupFolder, TDateTime aNow);

  // The database files of the full backup, in copy order.
  static const std::vector<std::string>& FullBackupFileNames();

 private:
  // Runs a backup of the candidate files that exist, into aFolderName of the data
  // folder, under the process-wide lock; false when the lock was taken.
  // aWithPostgreSql: the full backup, which dumps the PostgreSQL database as well.
  static bool RunLocked(const std::string& aFolderName, const std::vector<std::string>& aCandidates,
                        bool aWithPostgreSql);
  // Dumps the database of aURI into BackupPath; false (logged) when it is not dumped.
  bool BackupPostgreSql(const std::string& aURI);

  // Waits aMs milliseconds or until a stop is requested; true when one was.
  bool PauseOrStop(int aMs) const;

  std::uint64_t FStopGeneration;
  int FPagesPerStep = 500;
  int FStepDelayMs = 0;
  std::vector<std::string> FFailedNames;
  std::optional<TBackupRowCounts> FSourceCounts;  // of the snapshot the last copy was taken from
  std::string FSourcePath;
  std::string FBackupPath;
  std::string FSourceFile;
  std::string FBackupFile;
  std::vector<std::string> FDBNames;
};

}  // namespace vlm
