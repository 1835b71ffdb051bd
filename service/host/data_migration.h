// Moving a data folder into PostgreSQL (VLMService MIGRATE): the rows of every store's
// SQLite file, the managed profiles' files and the agent installer go into an empty
// PostgreSQL database, into the tables the stores make there themselves, so that a
// service started with that database answers what the data folder held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm::host {

struct TMigratedTable {
  std::string Name;  // as the store declares it, e.g. "VLMUsers"
  std::int64_t Rows = 0;
};

struct TMigrationOutcome {
  // Every table that was filled, in the order it was copied, with its rows (the same
  // number in the source and the target: the copy checks it).
  std::vector<TMigratedTable> Tables;
  // Sessions of the data folder, which are not copied (clients log in again).
  std::int64_t SessionsLeft = 0;
  // Uploads of managed profiles that never ended, and files of Profiles/ whose profile
  // is gone: both left out.
  std::int64_t UploadsLeft = 0;
  std::vector<std::string> FilesLeft;
};

// Copies the data folder aDataFolder into the PostgreSQL database of aURI in one
// transaction: the stores make their tables (as a node starting on the database does),
// every row of their files is written with its values, row numbers and NULLs, the
// published profile files go into VLMProfileFiles and the installer into
// VLMAgentInstaller and its parts, and the rows of each table are counted on both sides.
// The folder is only read (a file still holding a write-ahead log is read with it).
// Raises std::runtime_error with the reason when the database cannot be reached, already
// holds rows (the message names the table), or any part fails; the database is then left
// as it was. The caller makes sure the service does not run on the folder meanwhile.
TMigrationOutcome MigrateDataFolder(const std::filesystem::path& aDataFolder, const std::string& aURI);

// A folder of the process's own in the temporary folder, removed with what it holds when
// it goes. Raises std::runtime_error when it cannot be made.
class TTemporaryFolder {
 public:
  TTemporaryFolder();
  ~TTemporaryFolder();
  TTemporaryFolder(const TTemporaryFolder&) = delete;
  TTemporaryFolder& operator=(const TTemporaryFolder&) = delete;
  const std::filesystem::path& Path() const noexcept { return FPath; }

 private:
  std::filesystem::path FPath;
};

// aText with the password of aURI (from its user part or its "password" parameter)
// replaced by "***", for messages that may quote a connection string.
std::string WithoutPassword(std::string aText, const std::string& aURI);

}  // namespace vlm::host
