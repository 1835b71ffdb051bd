/*
 * Turns the program's arguments into one action with its parameters, writes or removes the systemd
 * unit that starts the program, and handles the running process's readiness datagrams and lock
 * file. Unit installation builds its text first, with both paths escaped for systemd, then
 * replaces the file, and only then calls systemctl. Parsing and installation report failure by
 * exceptions, whereas the notice to systemd fails silently and the lock answers with an empty
 * optional. The functions share no state beyond the environment; the lock lives exactly as long as
 * its descriptor.
 */
#include "service/host/service_process.h"

#include "common/files.h"
#include "common/text.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

// POSIX leaves this declaration to the program; it hands systemctl the same environment as this
// process.
extern char** environ;

namespace vlm::host {

namespace {

// The switch name without its leading "-", "--" or "/".
std::string_view SwitchName(std::string_view arg) {
  // The longer prefix is tested first: "--install" gives "install", while the test below would
  // leave "-install".
  if (arg.starts_with("--")) return arg.substr(2);
  if (arg.starts_with("-") || arg.starts_with("/")) return arg.substr(1);
  return arg;
}

// One argument of ExecStart=: plain when it can be, else double-quoted; "%" and "$" are
// doubled so that systemd takes them literally.
std::string UnitArgument(const std::string& arg) {
  // Rejects control characters, a line break above all, which would end the ExecStart= line and
  // let the rest be read as further directives.
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f)
      throw std::invalid_argument(fmt::format("Cannot write this path into a unit file: {}", arg));
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
    // strchr also matches the terminating zero of its list, but a zero byte has already been
    // rejected above. An empty argument is not plain, so it comes out as "" in quotes and keeps
    // its place.
    return std::isalnum(c) || std::strchr("/._-+:@,=", c) != nullptr;
  });
  if (plain) return arg;
  // For example, /opt/my app/50% becomes "/opt/my app/50%%", quotes included.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Runs systemctl to its end and throws unless it exits with 0. The arguments go over as separate
// strings with no shell between, so they need no shell quoting.
void RunSystemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change from here until the
  // spawn; the program name is therefore inserted before.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(fmt::format("Cannot run systemctl: {}", std::strerror(rc)));
  int status = 0;
  // A signal may interrupt the wait; it is then repeated, so that the child is still reaped and
  // its status known.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(fmt::format("Cannot wait for systemctl: {}", std::strerror(errno)));
  }
  // A systemctl ended by a signal counts as failed too, as it has no exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(fmt::format("\"{}\" failed", command));
  }
}

std::filesystem::path UnitPath(const std::filesystem::path& aUnitFolder) {
  return aUnitFolder / (std::string(kServiceName) + ".service");
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& aArgs) {
  CommandLine line;
  auto setAction = [&](ProgramAction action, std::string_view arg) {
    // Run doubles as "no action yet". Naming the same action twice passes, but INSTALL followed by
    // UNINSTALL throws.
    if (line.action != ProgramAction::Run && line.action != action)
      throw std::invalid_argument(fmt::format("Conflicting argument: {}", arg));
    line.action = action;
  };
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& arg = aArgs[i];
    if (arg == "--settings" || arg == "-settings") {
      // The value is taken whatever it looks like, even if it resembles a switch; only a missing
      // or empty one is refused. When the option is repeated, the last file wins.
      if (i + 1 >= aArgs.size() || aArgs[i + 1].empty())
        throw std::invalid_argument("--settings needs the path of the settings file");
      line.settingsFile = aArgs[++i];
      continue;
    }
    if (arg.starts_with("--settings=")) {
      auto value = arg.substr(std::string_view("--settings=").size());
      if (value.empty()) throw std::invalid_argument("--settings needs the path of the settings file");
      line.settingsFile = value;
      continue;
    }
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
      setAction(ProgramAction::Help, arg);
      continue;
    }
    if (arg == "--version" || arg == "-V") {
      setAction(ProgramAction::Version, arg);
      continue;
    }
    // Only the switches from here on accept any prefix and letter case; those above are compared
    // exactly, so "-V" is known and "-v" ends as an unknown argument.
    const auto name = SwitchName(arg);
    if (SameTextASCII(name, "INSTALL")) {
      setAction(ProgramAction::Install, arg);
      continue;
    }
    if (SameTextASCII(name, "UNINSTALL")) {
      setAction(ProgramAction::Uninstall, arg);
      continue;
    }
    if (SameTextASCII(name, "RESTORE")) {
      setAction(ProgramAction::Restore, arg);
      if (i + 1 >= aArgs.size() || aArgs[i + 1].empty())
        throw std::invalid_argument("RESTORE needs the backup folder to restore");
      line.restoreFolder = aArgs[++i];
      continue;
    }
    if (SameTextASCII(name, "MIGRATE")) {
      setAction(ProgramAction::Migrate, arg);
      if (i + 1 >= aArgs.size() || aArgs[i + 1].empty())
        throw std::invalid_argument("MIGRATE needs the connection URI of the PostgreSQL database");
      line.migrateTarget = aArgs[++i];
      continue;
    }
    throw std::invalid_argument(fmt::format("Unknown argument: {}", arg));
  }
  return line;
}

std::string UsageText(std::string_view aProgram) {
  return fmt::format(
      "Usage: {0} [--settings FILE]\n"
      "       {0} INSTALL [--settings FILE]\n"
      "       {0} UNINSTALL\n"
      "       {0} RESTORE FOLDER [--settings FILE]\n"
      "       {0} MIGRATE postgresql://... [--settings FILE]\n"
      "\n"
      "Runs the VLM management service in the foreground until Ctrl+C or SIGTERM.\n"
      "\n"
      "  --settings FILE  the settings file (default: $VLM_SERVICE_SETTINGS, else\n"
      "                   /etc/vlmservice/settings.ini)\n"
      "  INSTALL          write and enable the systemd unit {1}.service\n"
      "  UNINSTALL        disable and remove the systemd unit\n"
      "  RESTORE FOLDER   put the databases of a backup folder in place (the service\n"
      "                   must be stopped; the files replaced are kept aside)\n"
      "  MIGRATE URI      copy the data folder into the empty PostgreSQL database of\n"
      "                   the connection URI (the service must be stopped; the data\n"
      "                   folder is not changed); then set Database= to that URI\n"
      "  --help           show this text\n"
      "  --version        show the version\n",
      aProgram, kServiceName);
}

// With Type=notify systemd regards the start as complete only once READY=1 arrives, so the service
// has to send it through NotifyServiceManager. ExecStart always names the settings file, in the
// two-argument form ParseCommandLine reads.
std::string UnitFileText(const std::filesystem::path& aProgram, const std::filesystem::path& aSettingsFile) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} --settings {}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDescription, UnitArgument(aProgram.string()), UnitArgument(aSettingsFile.string()));
}

void InstallUnit(const std::filesystem::path& aUnitFolder, const std::filesystem::path& aProgram,
                 const std::filesystem::path& aSettingsFile, bool aRunSystemctl) {
  // Built outside the try block: an unwritable path leaves as std::invalid_argument, before any
  // file is touched.
  auto text = UnitFileText(aProgram, aSettingsFile);
  auto path = UnitPath(aUnitFolder);
  try {
    WriteFileAtomic(path, text);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Cannot write {}: {}", path.string(), e.what()));
  }
  if (aRunSystemctl) {
    // systemd must reread its units before it can rely on the new file. Enabling only arranges the
    // start at boot; it does not start the service now.
    RunSystemctl({"daemon-reload"});
    RunSystemctl({"enable", std::string(kServiceName) + ".service"});
  }
}

void UninstallUnit(const std::filesystem::path& aUnitFolder, bool aRunSystemctl) {
  auto path = UnitPath(aUnitFolder);
  // Disabling comes before the removal, while systemctl can still read the unit's [Install]
  // section. Without a unit file it is skipped.
  if (aRunSystemctl && std::filesystem::exists(path)) RunSystemctl({"disable", std::string(kServiceName) + ".service"});
  std::error_code ec;
  // A file that is already gone sets no error, so uninstalling twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec) throw std::runtime_error(fmt::format("Cannot remove {}: {}", path.string(), ec.message()));
  if (aRunSystemctl) RunSystemctl({"daemon-reload"});
}

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const char* invocation = std::getenv("INVOCATION_ID");
  return (socket && *socket) || (invocation && *invocation);
}

void NotifyServiceManager(std::string_view aState) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(path);
  // Leaves room for a terminating zero; a longer path is given up rather than cut, since a cut one
  // would name another socket.
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The exact length matters for an abstract socket, whose name may contain zeros: passing the
  // whole structure would make the padding part of the name.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)::sendto(fd, aState.data(), aState.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
  ::close(fd);
}

std::filesystem::path ProgramPath() {
  std::error_code ec;
  // The kernel's link gives the full path however the program was called, independent of argv[0]
  // and the working folder.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error(fmt::format("Cannot find the path of the program: {}", ec.message()));
  return path;
}

std::optional<DataFolderLock> DataFolderLock::TryTake(const std::filesystem::path& aFile) {
  // Close-on-exec keeps a started program such as systemctl from inheriting the descriptor and
  // holding the lock after this process ends.
  const int fd = ::open(aFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // Does not wait for a holder. The lock belongs to the open file, not to its existence, so a file
  // left by an ended process blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return DataFolderLock(fd);
}

DataFolderLock::~DataFolderLock() {
  // Closing releases the lock; the file itself stays. A moved-from object holds -1 and closes
  // nothing, so the lock survives being returned from TryTake.
  if (FFd >= 0) ::close(FFd);
}

}  // namespace vlm::host
