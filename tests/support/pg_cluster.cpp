/*
 * Runs throwaway PostgreSQL servers as child processes and hands out URIs to databases and schemas
 * on them. Start picks a folder and a port, launches the server, waits until it answers and has
 * Prepare load citext; Attach instead takes over a running server described by a saved place file.
 * Database then creates an asked name once, FreshSchema adds a numbered schema to it, and their
 * SQL goes through Run's short-lived connections. Ownership decides the end: a server started here
 * is stopped and its folder removed, an attached one loses just this process's databases, and a
 * forked copy of the object touches nothing.
 */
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
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <cstdlib>

#include <fmt/format.h>

#include "tests/support/patience.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// The process id follows this prefix, and RemoveAbandonedFolders reads it back. The cleanup in
// pg_cluster_main.cpp tests for the same text, so both must change together.
constexpr const char* kFolderPrefix = "vlm-pg-";
// The SQLSTATE of "database ... already exists".
constexpr std::string_view kDuplicateDatabase = "42P04";

// The bin folder of the newest PostgreSQL that has initdb and postgres.
std::string FindBinDir() {
  // Pairs of version and path, so that versions compare as numbers: 16 beats 9, which as text
  // would sort the other way. A folder name that is no number counts as 0.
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
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. Closing the
  // socket frees it again, so another process can take it before the server does; Start retries
  // for that reason.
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
    // From "vlm-pg-4242-1" atoi reads 4242 and stops at the dash. A name without a number gives 0,
    // and its folder is removed.
    const int pid = std::atoi(name.c_str() + std::char_traits<char>::length(kFolderPrefix));
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user. The
    // test for pid > 0 matters because kill(0, ...) addresses the caller's own process group.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    fs::remove_all(entry.path(), error);
  }
}

// Starts aArgs[0] with its output in aLog, as "nobody" when running as root; with
// aDieWithParent the child gets SIGQUIT when this process ends.
pid_t Spawn(const std::vector<std::string>& aArgs, const std::string& aLog, bool aDieWithParent) {
  // Taken before the fork so that the child can compare it with getppid(): a parent that died
  // before prctl took effect would never trigger the signal.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Opened before the change of user; the descriptor stays usable afterwards. Appending keeps the
  // output of earlier start attempts in the same log.
  const int log = ::open(aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  // The keeper of a shared cluster blocks the signals it waits for; the server handles them.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The group goes first, since a process that has given up root may no longer change it. The exit
  // codes tell the failed step: 126 the user, 125 the death signal, 127 execv.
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

// Filled by Shared() alone; empty before its first call and whenever it has a cluster.
std::string gReason;

std::string PingInfo(int aPort) { return fmt::format("host=127.0.0.1 port={} user=vlm dbname=postgres", aPort); }

}  // namespace

void TPgClusterPlace::Save(const std::string& aFile) const {
  const std::string next = aFile + ".new";
  // The temporary stream closes at the end of this statement, so the text is complete before the
  // rename shows it under aFile.
  std::ofstream(next) << fmt::format("port {}\nfolder {}\nbin {}\nserver {}\nkeeper {}\nrun {}\n", port, folder, binDir,
                                     serverPid, keeperPid, runPid);
  fs::rename(next, aFile);
}

std::optional<TPgClusterPlace> TPgClusterPlace::Load(const std::string& aFile) {
  TPgClusterPlace place;
  std::ifstream lines(aFile);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first space only, so a folder such as "/tmp/a b" keeps its own.
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "port") place.port = std::atoi(value.c_str());
    if (key == "folder") place.folder = value;
    if (key == "bin") place.binDir = value;
    if (key == "server") place.serverPid = std::atoi(value.c_str());
    if (key == "keeper") place.keeperPid = std::atoi(value.c_str());
    if (key == "run") place.runPid = std::atoi(value.c_str());
  }
  if (place.port <= 0 || place.folder.empty() || place.keeperPid <= 0) return std::nullopt;
  return place;
}

TPgCluster* TPgCluster::Shared() {
  // Threads that call at the same time wait for the first one. A failed start is remembered too:
  // later calls return null without trying again.
  static std::once_flag once;
  static std::unique_ptr<TPgCluster> cluster;
  std::call_once(once, [] {
    if (const char* file = std::getenv(kPgClusterFileVariable); file != nullptr && *file != '\0')
      if ((cluster = Attach(file))) return;
    auto candidate = std::unique_ptr<TPgCluster>(new TPgCluster());
    gReason = candidate->Start();
    if (gReason.empty()) cluster = std::move(candidate);
  });
  return cluster.get();
}

std::unique_ptr<TPgCluster> TPgCluster::Attach(const std::string& aFile) {
  const auto place = TPgClusterPlace::Load(aFile);
  // The file can outlive its server, so the server has to answer before it is used.
  if (!place || PQping(PingInfo(place->port).c_str()) != PQPING_OK) return nullptr;
  auto cluster = std::unique_ptr<TPgCluster>(new TPgCluster());
  cluster->FBinDir = place->binDir;
  cluster->FFolder = place->folder;
  cluster->FPort = place->port;
  cluster->FServerPid = place->serverPid;
  cluster->FKeeperPid = place->keeperPid;
  cluster->FAttached = true;
  cluster->FMadeBy = ::getpid();
  return cluster;
}

TPgClusterPlace TPgCluster::Place() const {
  return {.port = FPort, .folder = FFolder, .binDir = FBinDir, .serverPid = FServerPid, .keeperPid = FKeeperPid};
}

const std::string& TPgCluster::UnavailableReason() { return gReason; }

std::unique_ptr<TPgCluster> TPgCluster::Private(bool aDurable, std::string& aReason) {
  auto cluster = std::unique_ptr<TPgCluster>(new TPgCluster());
  // Must be set before Start, which turns it into server options.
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
  // Set before anything can fail, because Stop does nothing unless FMadeBy is this process.
  FMadeBy = FKeeperPid = ::getpid();
  // The process id first: it tells which folders are abandoned. A second cluster of the
  // process gets a folder of its own.
  static std::atomic<int> clusters{0};
  // In process 4242 the first cluster gets "vlm-pg-4242", the second "vlm-pg-4242-1".
  const int number = clusters++;
  FFolder = (fs::temp_directory_path() /
             (kFolderPrefix + std::to_string(::getpid()) + (number > 0 ? "-" + std::to_string(number) : std::string())))
                .string();
  std::error_code error;
  // A dead process with the same id may have left this folder; RemoveAbandonedFolders spared it,
  // since the id is now alive.
  fs::remove_all(FFolder, error);
  fs::create_directories(FFolder);
  fs::permissions(FFolder, fs::perms::owner_all);
  if (::getuid() == 0 && ::chown(FFolder.c_str(), kNobody, kNobody) != 0) return "cannot hand the folder to nobody";
  const std::string data = FFolder + "/data";
  const std::string log = FFolder + "/server.log";

  // initdb refuses to run as root, which Spawn's change of user takes care of. "trust" is what
  // lets the connection strings here go without a password.
  const pid_t init =
      Spawn({FBinDir + "/initdb", "-D", data, "-U", "vlm", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
            FFolder + "/initdb.log", false);
  int status = 0;
  ::waitpid(init, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Read before Stop, which deletes the log with the folder.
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
    // Linux ties the death signal to the thread that forked, so Start has to run on a thread that
    // lasts as long as the cluster.
    FServerPid = Spawn(args, log, true);
    const std::string ping = PingInfo(FPort);
    const auto deadline = std::chrono::steady_clock::now() + kTestPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(ping.c_str()) == PQPING_OK) return Prepare();
      if (::waitpid(FServerPid, &status, WNOHANG) == FServerPid) {
        // The ended server is reaped, so Stop must not signal an id that may be reused; the zero
        // also sends the loop on to another port.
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

std::string TPgCluster::Prepare() {
  // Every database made later has citext in "public" from its template.
  try {
    // CREATE DATABASE copies template1 and fails while others are connected to it, so it matters
    // that Run closes its connection.
    Run("template1", "CREATE EXTENSION IF NOT EXISTS citext SCHEMA public");
    return {};
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    Stop();
    return reason;
  }
}

void TPgCluster::Stop() noexcept {
  // A forked child holds a copy of this object, and its destructor must not end the parent's
  // server.
  if (FAttached || FMadeBy != ::getpid()) return;  // not this process's server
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

TPgCluster::~TPgCluster() {
  if (FAttached && FMadeBy == ::getpid()) {
    // Dropped from "postgres", because a database cannot be dropped over a connection to itself.
    for (const auto& [asked, name] : FDatabases) {
      try {
        // Connections the process left open go with the database.
        Run("postgres", fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name));
      } catch (const std::exception&) {
        // The cleanup of the run removes the whole cluster.
      }
    }
  }
  Stop();
}

std::string TPgCluster::DatabaseURI(std::string_view aDatabase) { return URI(Database(aDatabase)); }

std::string TPgCluster::URI(const std::string& aName) const {
  return "postgresql://vlm@127.0.0.1:" + std::to_string(FPort) + "/" + aName;
}

std::string TPgCluster::Database(std::string_view aDatabase) {
  // Held during CREATE DATABASE too, so a second caller asking for the same name waits until the
  // database exists.
  static std::mutex lock;
  // On an attached cluster "api" becomes "api_p4242" in process 4242. Cutting the asked name to 40
  // bytes keeps the result under PostgreSQL's limit of 63, which would otherwise cut off the id.
  std::string name(aDatabase);
  {
    std::lock_guard guard(lock);
    if (const auto known = FDatabases.find(aDatabase); known != FDatabases.end()) {
      name = known->second;
    } else {
      // On the shared cluster: a name of this process's own (one of a process gone with the
      // same id may still be there, and it is taken over).
      if (FAttached) name = fmt::format("{}_p{}", name.substr(0, 40), ::getpid());
      Run("postgres", "CREATE DATABASE \"" + name + "\"", kDuplicateDatabase);
      // Recorded only after success: when Run throws, the next call tries again.
      FDatabases.emplace(aDatabase, name);
    }
  }
  return name;
}

std::string TPgCluster::FreshSchema(std::string_view aDatabase) {
  const std::string database = Database(aDatabase);
  // Built with fmt: GCC 12 at -O3 warns (-Wrestrict) about "t" + std::to_string(...).
  const std::string schema = fmt::format("t{}", ++FNextSchema);
  // The drop matters in a database taken over from an earlier process, which may already hold a
  // "t1".
  Run(database, fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0}", schema));
  // Decoded, the options for schema t1 read "-c search_path=t1,public"; "public" stays on the path
  // for citext.
  return URI(database) + "?options=-c%20search_path%3D" + schema + "%2Cpublic";
}

void TPgCluster::Run(std::string_view aDatabase, const std::string& aSQL, std::string_view aTolerated) {
  // Without the notices of "IF EXISTS" on the test's output.
  const std::string conninfo = fmt::format(
      "host=127.0.0.1 port={} user=vlm dbname={} options='-c client_min_messages=warning'", FPort, aDatabase);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string failure;
  if (PQstatus(conn) != CONNECTION_OK) {
    failure = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, aSQL.c_str());
    // The state is null when the server reported no error code, and such a failure is not
    // tolerated.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK &&
        (aTolerated.empty() || state == nullptr || aTolerated != state))
      failure = PQresultErrorMessage(result);
    PQclear(result);
  }
  // Needed after a failed connection as well. The messages were copied into failure before, and
  // the throw comes last so that nothing leaks.
  PQfinish(conn);
  if (!failure.empty()) throw std::runtime_error(aSQL + ": " + failure);
}

}  // namespace vlm::test
