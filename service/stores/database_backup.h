// Copies of the live service databases, taken with SQLite's online backup interface
// while the stores keep using them, into folders below the service data folder:
//   "Backup1" .. "Backup7"  the full backup, one folder per day of the week (1 Sunday),
//                           each reused a week later;
//   "Users Backup"          the users database alone, taken before its schema upgrade.
// Each copy is compacted with "VACUUM;" afterwards. One backup runs at a time in the
// process; a request made while one runs is refused at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/datetime.h"

namespace vlm {

inline constexpr const char* kUsersBackupFolderName = "Users Backup";

class TDatabaseBackup {
public:
  TDatabaseBackup() = default;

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

  // Copies every file of DBNames from SourcePath to BackupPath, with compaction;
  // returns the sum of the per-file results (0 when all succeeded).
  int Backup();
  // Copies one file; 0 on success, else a non-zero SQLite result code (the failure is
  // logged and nothing is raised).
  int BackupDatabase(const std::string& aSource, const std::string& aCopy, bool aCompact);
  // The online copy from an open connection into the file aCopyPath: aPagesPerStep pages
  // per step, aSleepMs between steps; gives up after 250 busy or locked steps in a row.
  // Returns the SQLite result code of the copy.
  static int BackupDb(sqlite3* aSource, const std::string& aCopyPath, int aPagesPerStep, int aSleepMs);

  // The full backup into "Backup<day of week>" of the data folder. False (at once)
  // when another backup is running; true when this one ran, whatever its outcome.
  static bool BackupDatabases();
  // The same into aNow's weekday folder (aNow is local time).
  static bool BackupDatabases(TDateTime aNow);
  // The users database alone into "Users Backup"; same result.
  static bool BackupUsers();

  // "Backup1" (Sunday) .. "Backup7" (Saturday) for the local date aNow.
  static std::string WeekdayFolderName(TDateTime aNow);
  // Called with the source path of each file just before it is copied; none by
  // default. Lets a test keep a backup running while it makes a second request.
  static void SetBeforeFileHook(std::function<void(const std::string&)> aHook);

  // The database files of the full backup, in copy order.
  static const std::vector<std::string>& FullBackupFileNames();

private:
  // Runs a backup of the candidate files that exist, into aFolderName of the data
  // folder, under the process-wide lock; false when the lock was taken.
  static bool RunLocked(const std::string& aFolderName, const std::vector<std::string>& aCandidates);

  std::string FSourcePath;
  std::string FBackupPath;
  std::string FSourceFile;
  std::string FBackupFile;
  std::vector<std::string> FDBNames;
};

}  // namespace vlm
