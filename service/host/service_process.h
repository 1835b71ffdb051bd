// The service program around the server core: its command line, the systemd unit that
// runs it as the service "VLMServiceV2", and the readiness notice systemd waits for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::host {

inline constexpr std::string_view kServiceName = "VLMServiceV2";
inline constexpr std::string_view kServiceDescription = "VelmoraPro Management Service V2";
inline constexpr std::string_view kUnitFolder = "/etc/systemd/system";

enum class ProgramAction { Run, Install, Uninstall, Help, Version, Restore, Migrate };

struct CommandLine {
  ProgramAction action = ProgramAction::Run;
  std::optional<std::string> settingsFile;  // --settings FILE
  std::string restoreFolder;                // RESTORE FOLDER
  std::string migrateTarget;                // MIGRATE URI
};

// Reads the arguments (without the program name). The switches INSTALL, UNINSTALL,
// RESTORE (followed by the backup folder) and MIGRATE (followed by the connection URI) may
// be written with "-", "--", "/" or nothing in front, in any letter case; --settings
// takes the next argument or "=FILE". Throws std::invalid_argument with a message for
// the user on anything else.
CommandLine ParseCommandLine(const std::vector<std::string>& aArgs);

std::string UsageText(std::string_view aProgram);

// The text of VLMServiceV2.service for this program and settings file. Throws
// std::invalid_argument when a path cannot be written into a unit file.
std::string UnitFileText(const std::filesystem::path& aProgram, const std::filesystem::path& aSettingsFile);

// Writes and enables the unit (systemctl daemon-reload, enable); the unit folder is a
// parameter so that it can be tried elsewhere. Throws std::runtime_error on failure.
void InstallUnit(const std::filesystem::path& aUnitFolder, const std::filesystem::path& aProgram,
                 const std::filesystem::path& aSettingsFile, bool aRunSystemctl = true);
// Disables and removes the unit. Throws std::runtime_error on failure.
void UninstallUnit(const std::filesystem::path& aUnitFolder, bool aRunSystemctl = true);

// Tells systemd (Type=notify) about the state, e.g. "READY=1" or "STOPPING=1"; nothing
// when the program was not started by systemd.
void NotifyServiceManager(std::string_view aState);
// An exclusive lock on a file beside the data, held by the running service for its whole
// life, so that work that must not overlap it (a restore) can tell that it runs.
class DataFolderLock {
 public:
  // The lock on aFile (created for the owner alone when missing), or nothing when another
  // process holds it or the file cannot be opened.
  static std::optional<DataFolderLock> TryTake(const std::filesystem::path& aFile);
  DataFolderLock(DataFolderLock&& aOther) noexcept : FFd(aOther.FFd) { aOther.FFd = -1; }
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int aFd) : FFd(aFd) {}
  int FFd = -1;
};

inline constexpr std::string_view kDataFolderLockFile = "vlmservice.lock";

// Whether systemd started the program.
bool StartedByServiceManager();

// The full path of the running program.
std::filesystem::path ProgramPath();

}  // namespace vlm::host
