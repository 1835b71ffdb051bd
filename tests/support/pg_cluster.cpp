#include "tests/support/pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/patience.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kFolderPrefix = "vlm-pg-";

// The bin folder of the newest PostgreSQL that has initdb and postgres.
std::string FindBinDir() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const fs::path bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "postgres")) continue;
    found.emplace_back(std::atoi(entry.path().filename().c_str()), bin.string());
  }
  if (found.empty()) return {};
  return std::max_element(found.begin(), found.end())->second;
}

// A loopback port nobody listens on now.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(s);
  return port;
}

// Folders of earlier runs whose process is gone (it died before it could clean up).
void RemoveAbandonedFolders() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const int pid = std::atoi(name.c_str() + std::char_traits<char>::length(kFolderPrefix));
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    fs::remove_all(entry.path(), error);
  }
}

// Starts aArgs[0] with its output in aLog, as "nobody" when running as root; with
// aDieWithParent the child gets SIGQUIT when this process ends.
pid_t Spawn(const std::vector<std::string>& aArgs, const std::string& aLog, bool aDieWithParent) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int log = ::open(aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  if (::getuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
  // After the change of user, which clears it.
  if (aDieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(125);
  std::vector<char*> argv;
  for (const std::string& arg : aArgs) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string gReason;

}  // namespace

TPgCluster* TPgCluster::Shared() {
  static std::once_flag once;
  static std::unique_ptr<TPgCluster> cluster;
  std::call_once(once, [] {
    auto candidate = std::unique_ptr<TPgCluster>(new TPgCluster());
    gReason = candidate->Start();
    if (gReason.empty()) cluster = std::move(candidate);
  });
  return cluster.get();
}

const std::string& TPgCluster::UnavailableReason() { return gReason; }

std::unique_ptr<TPgCluster> TPgCluster::Private(bool aDurable, std::string& aReason) {
  auto cluster = std::unique_ptr<TPgCluster>(new TPgCluster());
  cluster->FDurable = aDurable;
  aReason = cluster->Start();
  if (!aReason.empty()) cluster.reset();
  return cluster;
}

std::string TPgCluster::Start() {
  FBinDir = FindBinDir();
  if (FBinDir.empty())
    return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); scripts/setup.sh installs it";
  RemoveAbandonedFolders();
  // The process id first: it tells which folders are abandoned. A second cluster of the
  // process gets a folder of its own.
  static std::atomic<int> clusters{0};
  const int number = clusters++;
  FFolder = (fs::temp_directory_path() /
             (kFolderPrefix + std::to_string(::getpid()) + (number > 0 ? "-" + std::to_string(number) : std::string())))
                .string();
  std::error_code error;
  fs::remove_all(FFolder, error);
  fs::create_directories(FFolder);
  fs::permissions(FFolder, fs::perms::owner_all);
  if (::getuid() == 0 && ::chown(FFolder.c_str(), kNobody, kNobody) != 0) return "cannot hand the folder to nobody";
  const std::string data = FFolder + "/data";
  const std::string log = FFolder + "/server.log";

  const pid_t init =
      Spawn({FBinDir + "/initdb", "-D", data, "-U", "vlm", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
            FFolder + "/initdb.log", false);
  int status = 0;
  ::waitpid(init, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string reason = "initdb failed: " + ReadFile(FFolder + "/initdb.log");
    Stop();
    return reason;
  }

  // A port taken between the question and the start makes the server end: another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = FreePort();
    std::vector<std::string> args = {FBinDir + "/postgres",
                                     "-D",
                                     data,
                                     "-p",
                                     std::to_string(FPort),
                                     "-k",
                                     FFolder,
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "max_connections=300"};
    if (!FDurable)
      for (const char* setting : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"})
        args.insert(args.end(), {"-c", setting});
    FServerPid = Spawn(args, log, true);
    const std::string ping = "host=127.0.0.1 port=" + std::to_string(FPort) + " user=vlm dbname=postgres";
    const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(ping.c_str()) == PQPING_OK) return {};
      if (::waitpid(FServerPid, &status, WNOHANG) == FServerPid) {
        FServerPid = 0;
        break;
      }
      // Polls the server's readiness; nothing else tells it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (FServerPid != 0) break;  // running but never ready
  }
  const std::string reason = "the PostgreSQL server did not start: " + ReadFile(log);
  Stop();
  return reason;
}

void TPgCluster::Stop() noexcept {
  if (FServerPid > 0) {
    ::kill(FServerPid, SIGINT);  // fast shutdown
    int status = 0;
    ::waitpid(FServerPid, &status, 0);
    FServerPid = 0;
  }
  if (!FFolder.empty()) {
    std::error_code error;
    fs::remove_all(FFolder, error);
  }
}

TPgCluster::~TPgCluster() { Stop(); }

std::string TPgCluster::DatabaseURI(std::string_view aDatabase) {
  static std::mutex lock;
  const std::string name(aDatabase);
  {
    std::lock_guard guard(lock);
    if (FDatabases.insert(name).second) {
      Run("postgres", "CREATE DATABASE \"" + name + "\"");
      Run(name, "CREATE EXTENSION IF NOT EXISTS citext SCHEMA public");
    }
  }
  return "postgresql://vlm@127.0.0.1:" + std::to_string(FPort) + "/" + name;
}

std::string TPgCluster::FreshSchema(std::string_view aDatabase) {
  const std::string uri = DatabaseURI(aDatabase);
  // Built with fmt: GCC 12 at -O3 warns (-Wrestrict) about "t" + std::to_string(...).
  const std::string schema = fmt::format("t{}", ++FNextSchema);
  Run(aDatabase, "CREATE SCHEMA " + schema);
  return uri + "?options=-c%20search_path%3D" + schema + "%2Cpublic";
}

void TPgCluster::Run(std::string_view aDatabase, const std::string& aSQL) {
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(FPort) + " user=vlm dbname=" + std::string(aDatabase);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string failure;
  if (PQstatus(conn) != CONNECTION_OK) {
    failure = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, aSQL.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
      failure = PQresultErrorMessage(result);
    PQclear(result);
  }
  PQfinish(conn);
  if (!failure.empty()) throw std::runtime_error(aSQL + ": " + failure);
}

}  // namespace vlm::test
