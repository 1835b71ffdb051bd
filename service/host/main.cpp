// VLMService: runs the management server in the foreground until Ctrl+C or SIGTERM
// (systemd runs it the same way as the service VLMServiceV2), or installs and removes
// that service.
#include "model/service_settings.h"
#include "service/functions/login_guard.h"
#include "service/host/data_migration.h"
#include "service/host/server_core.h"
#include "service/host/service_process.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/database_backup.h"
#include "service/stores/db_backend.h"
#include "service/stores/status_store.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

using namespace vlm;

// Flushes after each line, so the text shows up at once even when stdout is a pipe or a file,
// where the C library would otherwise hold it back in its buffer.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prefix, text and line end go out in a single call, so that the message is handed to stderr as
// one piece.
void PrintError(const std::string& text) {
  std::fputs(("VLMService: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Returns the exit code of the process: 1 when the unit cannot be installed, else 0. The settings
// are read only after that, for the port in the firewall hint, so unreadable settings give a
// message but do not undo or fail the installation.
int Install(const std::filesystem::path& settingsFile) {
  try {
    host::InstallUnit(host::kUnitFolder, host::ProgramPath(), settingsFile);
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  // Stays in the hint when the settings cannot be read.
  std::string port = "8100";
  try {
    port = std::to_string(TServiceSettings::LoadSettings().Port);
  } catch (const std::exception& e) {
    PrintError(fmt::format("The settings cannot be read ({}); the service will not start until they can", e.what()));
  }
  Print(fmt::format("Installed and enabled the systemd service {}.service (settings: {}).", host::kServiceName,
                    settingsFile.string()));
  Print(fmt::format("Start it with: systemctl start {}", host::kServiceName));
  Print(
      fmt::format("Allow incoming TCP connections on port {} in the firewall so that other computers reach it.", port));
  return 0;
}

int Uninstall() {
  try {
    host::UninstallUnit(host::kUnitFolder);
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  Print(fmt::format("Disabled and removed the systemd service {}.service.", host::kServiceName));
  return 0;
}

// Puts a backup back into the data folder and returns the exit code. The data folder must be set
// and its lock taken before any file is replaced; a lock that is already held ends the call with 1
// and nothing restored.
int Restore(const std::filesystem::path& backupFolder) {
  ::umask(077);
  try {
    const std::string dataFolder = TServiceSettings::GetSettingsPath();
    SetServiceDataFolder(dataFolder);
    // Lives until the end of the try block, so the folder stays locked through the whole restore.
    const auto lock = host::DataFolderLock::TryTake(std::filesystem::path(dataFolder) / host::kDataFolderLockFile);
    if (!lock) {
      PrintError(fmt::format("Not restored: the service is running on {} (stop it first)", dataFolder));
      return 1;
    }
    // A relative folder is resolved against the current directory of the caller.
    const auto outcome = TDatabaseBackup::Restore(std::filesystem::absolute(backupFolder), Now());
    Print(fmt::format("Restored {} from {} into {}; the files they replaced are in {}",
                      fmt::join(outcome.Restored, ", "), backupFolder.string(), dataFolder, outcome.SetAside.string()));
    return 0;
  } catch (const std::exception& e) {
    PrintError(fmt::format("Not restored: {}", e.what()));
    return 1;
  }
}

// The debug log of a run that must leave the data folder as it is: in a temporary
// folder, removed at the end.
class TDebugLogAside {
 public:
  // The folder member is constructed before this body runs, so its path is ready here.
  TDebugLogAside() { SetDebugLogFolder(FFolder.Path()); }
  // Members are destroyed after this body, so the log is closed before its folder goes away.
  ~TDebugLogAside() { CloseDebugLog(); }
  TDebugLogAside(const TDebugLogAside&) = delete;
  TDebugLogAside& operator=(const TDebugLogAside&) = delete;

 private:
  host::TTemporaryFolder FFolder;
};

// Copies the data folder into the PostgreSQL database named by the target and returns the exit
// code. Like a restore it needs the folder's lock, so it does not run beside a service that holds
// it.
int Migrate(const std::string& target) {
  ::umask(077);
  // Checked first: a target of the wrong form ends the call before a temporary folder or a lock is
  // made.
  const auto uri = PostgreSqlURI(target);
  if (!uri) {
    PrintError(fmt::format("Not migrated: MIGRATE needs {}", kPostgreSqlURIForm));
    return 1;
  }
  try {
    // Must come before the other locals: being declared first it is destroyed last, so debug lines
    // written while the lock is taken and the tables are copied all go to the temporary folder.
    const TDebugLogAside debugLog;
    const std::string dataFolder = TServiceSettings::GetSettingsPath();
    SetServiceDataFolder(dataFolder);
    const auto lock = host::DataFolderLock::TryTake(std::filesystem::path(dataFolder) / host::kDataFolderLockFile);
    if (!lock) {
      PrintError(fmt::format("Not migrated: the service is running on {} (stop it first)", dataFolder));
      return 1;
    }
    const host::TMigrationOutcome outcome = host::MigrateDataFolder(dataFolder, *uri);
    Print(fmt::format("Copied the data folder {} into the PostgreSQL database:", dataFolder));
    for (const auto& table : outcome.Tables)
      Print(fmt::format("  {}: {} {}", table.Name, table.Rows, table.Rows == 1 ? "row" : "rows"));
    Print(fmt::format("Sessions are not copied ({} in the data folder): clients log in again.", outcome.SessionsLeft));
    if (outcome.UploadsLeft > 0)
      Print(fmt::format("Uploads of managed profiles that did not end are not copied ({}).", outcome.UploadsLeft));
    for (const auto& file : outcome.FilesLeft) Print(fmt::format("Not copied (no managed profile has it): {}", file));
    Print("Every table holds as many rows as its source. The data folder was not changed.");
    Print(fmt::format("Now set in the section [{}] of {}:", kSettingsSection, SettingsFile().string()));
    Print(fmt::format("  {}=<the connection string you gave>", kDatabaseSetting));
    Print("and start the service.");
    return 0;
  } catch (const std::exception& e) {
    // The text of a failure may quote the connection string, so it is passed through
    // WithoutPassword before it is shown.
    PrintError(host::WithoutPassword(fmt::format("Not migrated: {}", e.what()), *uri));
    PrintError("The PostgreSQL database was left as it was.");
    return 1;
  }
}

// Runs the server until a stop signal and returns the exit code. The process-wide setup (signal
// mask, descriptor limit, umask) comes before the server is created, because its threads and files
// take these over.
int Run(const std::filesystem::path& settingsFile) {
  // Every thread inherits this mask; the main thread alone takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // A blocked signal stays pending, so a Ctrl+C during the start is not lost: the start completes,
  // then sigwait below returns at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Every client keeps a connection open: allow as many as the system lets this process.
  rlimit files{};
  // Raises the soft limit to the hard one: with 1024 and 4096 it becomes 4096. A failure is
  // ignored and the old limit stays.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Everything the service makes (data folder, databases, logs, backups, profile files,
  // TLS files) is for the service's user alone.
  ::umask(077);

  std::string dataFolder;
  try {
    dataFolder = TServiceSettings::GetSettingsPath();
    SetServiceDataFolder(dataFolder);
  } catch (const std::exception& e) {
    PrintError(fmt::format("Service FAILED to start: {}", e.what()));
    return 1;
  }
  // Held while the service runs: a restore refuses to replace the files under it.
  const auto running = host::DataFolderLock::TryTake(std::filesystem::path(dataFolder) / host::kDataFolderLockFile);
  // What an earlier version, or an administrator, left readable by others. Said at once on
  // the output and in the debug log, and in the status log once its store is connected.
  const std::string narrowed = DataFolderAccessReport(dataFolder, RestrictDataFolderAccess(dataFolder));
  if (!narrowed.empty()) Print(narrowed);

  const bool service = host::StartedByServiceManager();
  if (service) WriteDebugLine(0, "TRtc_Server.ServiceCreate");
  auto core = std::make_unique<TServerDataModule>();
  // Set before the start, so that the outcome of the first attempt to listen can be shown too.
  core->SetListenObserver([](bool listening, const std::string& text) {
    if (listening)
      Print(fmt::format("Listening on {} (all IPv4 and IPv6 addresses)", text));
    else
      Print(fmt::format("Not listening: {}", text));
  });

  if (service) WriteDebugLine(0, "TRtc_Server.ServiceStart");
  // An empty result means success; otherwise it is the reason of the failure.
  std::string result = core->StartVLMServer(false);
  if (!result.empty()) {
    if (!narrowed.empty()) WriteDebugLine(ESL_Warning, narrowed);
    PrintError(fmt::format("Service FAILED to start: {}", result));
    core.reset();
    return 1;
  }
  if (!narrowed.empty()) LogServerStatus(ESL_Warning, narrowed);
  Print(fmt::format("VLMService V{} started (settings: {}, data folder: {}). Stop it with Ctrl+C.", VLM_VERSION_TEXT,
                    settingsFile.string(), dataFolder));
  Print(
      fmt::format("TLS certificate SHA-256 fingerprint: {} ({})", core->TlsFingerprint(), core->TlsCertificateFile()));
  // Only a notice: a failure to find out is printed and the service keeps running.
  try {
    if (AdminPasswordIsEmpty())
      Print(
          "The administrator account \"admin\" has no password: it can log in only from this computer (a loopback "
          "address) until an administrator sets one.");
  } catch (const std::exception& e) {
    PrintError(fmt::format("Cannot tell whether the administrator account has a password: {}", e.what()));
  }
  // Sent only after a successful start; the failure paths above return without it.
  host::NotifyServiceManager("READY=1");

  int signal = 0;
  // sigwait returns 0 once it has taken a signal and an error number otherwise, hence the loop.
  // Which of the three signals came makes no difference, so SIGHUP stops the service as well.
  while (sigwait(&stopSignals, &signal) != 0) {}
  host::NotifyServiceManager("STOPPING=1");
  Print("Stopping...");
  if (service) {
    WriteDebugLine(0, "TRtc_Server.ServiceStop");
    WriteDebugLine(0, "TRtc_Server.StopMyService");
  }
  core->StopVLMServer(false);
  // Destroyed here and not at the return, so that "Stopped." is printed only when the server
  // object is gone.
  core.reset();
  Print("Stopped.");
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for an action that failed, 2 for a command line that cannot be
// parsed.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  host::CommandLine line;
  try {
    line = host::ParseCommandLine(args);
  } catch (const std::exception& e) {
    PrintError(e.what());
    std::fputs(host::UsageText("VLMService").c_str(), stderr);
    return 2;
  }
  // Help and version are answered before the settings file is resolved, so they work even where
  // that fails.
  switch (line.action) {
    case host::ProgramAction::Help:
      std::fputs(host::UsageText("VLMService").c_str(), stdout);
      return 0;
    case host::ProgramAction::Version:
      Print(fmt::format("VLMService {}", VLM_VERSION_TEXT));
      return 0;
    default:
      break;
  }

  std::filesystem::path settingsFile;
  try {
    settingsFile = std::filesystem::absolute(ResolveSettingsFile(line.settingsFile));
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  // Must precede the actions below: they read the settings through calls that are given no path.
  SetSettingsFile(settingsFile);

  switch (line.action) {
    case host::ProgramAction::Install:
      return Install(settingsFile);
    case host::ProgramAction::Uninstall:
      return Uninstall();
    case host::ProgramAction::Restore:
      return Restore(line.restoreFolder);
    case host::ProgramAction::Migrate:
      return Migrate(line.migrateTarget);
    default:
      return Run(settingsFile);
  }
}
