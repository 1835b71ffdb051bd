// The benchmark driver: starts VLMService on loopback with a fresh data folder, loads a
// realistic fleet (users in groups, managed profiles, a month of run history), measures
// the service and, in the same run, what the machine does without it (raw SQLite, raw
// writes, nginx), and prints one table of figures, baselines, ratios and goals. It also
// writes the table as JSON.
//
// With PostgreSQL's server programs installed it also starts a private, durable PostgreSQL
// cluster (as "nobody" when run as root) and a second service whose stores live there, loads
// it with the same users, profiles and history, and measures "AddHistory", Login + Logout
// and "GetHistory" against raw libpq inserts and the raw listing on the same cluster, and
// "GetManagedProfiles" from two nodes on that database against one (--no-postgresql leaves
// that out).
//
//   vlm_bench --service PATH [--seconds S] [--rounds N] [--mixed-seconds S] [--smoke]
//             [--no-postgresql] [--json FILE] [--keep]
//
// The load average is read before the run starts. Each figure and its baseline are
// measured side by side in each of N rounds (3 unless told); the table shows the median
// ratio and the baseline's spread, and says whether a goal holds only when the machine was
// quiet at the start. Every load runs on 127.0.0.1 and is bounded in time. The exit
// status tells whether the run completed; whether the goals hold is the table's business.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.h"
#include "bench/http_load.h"
#include "common/datetime.h"
#include "model/json.h"
#include "model/rpc_value.h"
#include "model/wire_contract.h"
#include "model/wrappers.h"
#include "tests/support/pg_cluster.h"

// Service copies this environment for its child and leaves a few variables out.
extern char** environ;

namespace vlm::bench {
namespace {

namespace fs = std::filesystem;
namespace fn = wire::fn;
namespace P = wire::param;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The defaults are those of a full run. ParseOptions replaces some of them from the command line,
// and a smoke run shrinks the sizes and times further.
struct Options {
  fs::path service;
  // When this is empty or cannot be executed, the debug-log row is shown without a baseline.
  fs::path debugLogBench;
  fs::path json;
  double seconds = 5;
  bool smoke = false;
  bool keep = false;
  bool postgresql = true;
  int users = 100;
  int groups = 10;
  int profiles = 50;
  int profileSize = 100 * 1024;
  int historyRows = 100000;
  int sessions = 10000;
  int idleConnections = 1000;
  // Used for the service's GetHistory calls and for the raw listing alike, so that both medians
  // rest on the same number of runs.
  int historyCalls = 20;
  int rounds = 3;
  int mixedClients = 200;
  double mixedSeconds = 30;
};

// A run whose one-minute load average at the start is at or above this says nothing
// about the goals: other work takes the cores from the service and the baselines alike.
constexpr double kQuietLoadAverage = 0.5;

// Fractions of a millisecond are dropped: 0.3 seconds become 300 ms.
std::chrono::milliseconds Duration(const Options& o) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(o.seconds * 1000));
}

// Goes to standard error, which leaves standard output to the result table.
void Progress(const std::string& text) { std::cerr << "[bench] " << text << std::endl; }

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which one it was.
// The socket is closed again so that the server started next can bind there.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A file that cannot be opened reads as an empty string, which suits the start loop that polls for
// output.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Resident set size of a process in MiB (0 when it cannot be read).
double ResidentMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The kernel gives the value in kB after the six characters of "VmRSS:". A line with 20480 kB
  // gives 20.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// A fresh temporary folder, removed at the end unless kept.
class WorkFolder {
 public:
  explicit WorkFolder(bool keep) : FKeep(keep) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and that string
    // then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vlm_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    FPath = pattern;
  }
  ~WorkFolder() {
    // With an error code remove_all reports a failure there and does not throw out of the
    // destructor.
    std::error_code ec;
    if (!FKeep) fs::remove_all(FPath, ec);
  }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
  bool FKeep;
};

// The service under measurement, with its own settings file and data folder.
class Service {
 public:
  // With `database` the stores that run on PostgreSQL keep their data in that database.
  Service(const fs::path& program, const fs::path& folder, const std::string& database = {})
      : FFolder(folder), FPort(FreeLoopbackPort()) {
    // DataFolder reads FFolder, which the initializer list has already set.
    fs::create_directories(DataFolder());
    {
      // The block around this stream closes the file before the service starts and reads it.
      std::ofstream settings(folder / "settings.ini", std::ios::trunc);
      // The agent installer check goes to a closed loopback port: nothing leaves the machine.
      settings << "[VLMServiceV2]\nPort=" << FPort << "\nSettingsPath=" << DataFolder().string() << "/\n"
               << "LYNXUpdateURL=https://127.0.0.1:9/version.txt\n";
      // Without this line the service keeps its history in history.db, where the SQLite
      // measurements read it.
      if (!database.empty()) settings << "Database=" << database << "\n";
    }
    // Serves twice: the wait below looks for the start message in it, and a failed start quotes
    // it.
    const std::string output = (folder / "service-output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child gets this process's environment without three variables. NOTIFY_SOCKET and
    // INVOCATION_ID come from systemd and concern the unit that this driver may run in, not its
    // child.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("INVOCATION_ID=") ||
          entry.starts_with("VLM_SERVICE_SETTINGS="))
        continue;
      env.emplace_back(entry);
    }
    // Filled only when "env" is complete: a vector that grows moves its strings, and pointers
    // taken earlier would no longer be valid.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    // The array of environment pointers ends with a null pointer, as posix_spawn expects.
    envp.push_back(nullptr);
    std::string programText = program.string(), option = "--settings", settings = (folder / "settings.ini").string();
    char* argv[] = {programText.data(), option.data(), settings.data(), nullptr};
    const int rc = posix_spawn(&FPid, programText.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", programText, std::strerror(rc)));

    const auto deadline = Clock::now() + 120s;  // only ends a start that hangs
    for (;;) {
      try {
        HttpConnection probe("127.0.0.1", FPort);
        // Both signs are needed: the status page shows that the port answers, and the line in the
        // output shows that this child reported its start.
        if (probe.Send({"GET", "/STATUS", ""}).status == 200 &&
            ReadFile(output).find(" started (") != std::string::npos)
          return;
      } catch (const std::exception&) {}
      int status = 0;
      // True when the child has already exited, so a service that fails at once is reported
      // without waiting for the deadline.
      if (::waitpid(FPid, &status, WNOHANG) == FPid || Clock::now() > deadline) {
        FPid = -1;
        throw std::runtime_error("the service did not start: " + ReadFile(output));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Service() {
    // Without a child there is nothing to stop, and kill with -1 would reach far more than one
    // process.
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    // 3000 waits of 10 ms give the service about 30 seconds to end after SIGTERM. After that it is
    // killed and reaped.
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(FPid, nullptr, WNOHANG) == FPid) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  fs::path DataFolder() const { return FFolder / "data"; }
  // Opened directly by the raw SQLite baselines and by HistoryRowCount while the service is
  // running.
  fs::path HistoryDb() const { return DataFolder() / "history.db"; }

 private:
  fs::path FFolder;
  std::uint16_t FPort;
  pid_t FPid = -1;
};

// Blocking remote-function calls with a session of their own.
class Caller {
 public:
  explicit Caller(std::uint16_t port) : FConnection("127.0.0.1", port) {}
  // Sends one call and waits for its decoded result. An error reply becomes an exception that
  // names the method.
  rpc::Value Result(std::string_view method, const rpc::Record& params = {}) {
    Request request;
    request.body = rpc::EncodeRequest(method, params);
    const HttpAnswer answer = FConnection.Send(request);
    const rpc::Reply reply = rpc::DecodeReply(answer.body);
    if (reply.isError) throw std::runtime_error(fmt::format("{}: {}", method, reply.error));
    return reply.result;
  }
  // For calls whose success is a known value. Any other answer is thrown with its text, so loading
  // stops at the first call that was refused.
  void Expect(std::string_view method, const rpc::Record& params, const rpc::Value& expected) {
    const rpc::Value result = Result(method, params);
    if (!(result == expected))
      throw std::runtime_error(fmt::format("{} answered {}", method, rpc::EncodeResult(result)));
  }

 private:
  HttpConnection FConnection;
};

// ---- the fleet ----

std::string UserName(int i) { return fmt::format("user{:03}", i % 100 + 1); }
// Names and passwords follow from the index alone, so a flow can log in without being told what
// LoadUsers stored. User indexes wrap after 100: client 130 logs in as user031.
std::string UserPassword(int i) { return fmt::format("pw-{}", UserName(i)); }
std::string GroupName(int i) { return fmt::format("Group{:02}", i + 1); }
std::string ProfileName(int i) { return fmt::format("Profile{:02}", i + 1); }

std::string LoginBody(const std::string& user, const std::string& password) {
  return rpc::EncodeRequest(fn::Login.name, {P::Username(user), P::Password(password)});
}

// The generator is seeded from the index, so the same index and size give the same bytes each
// time. The nginx file relies on this to equal the first uploaded profile.
std::string ProfileBytes(int index, int size) {
  std::mt19937 random(static_cast<unsigned>(index) + 1);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // Half text, half noise: a profile file is mostly settings text.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = i % 2 ? static_cast<char>(random()) : static_cast<char>('a' + i % 26);
  return bytes;
}

// One history row as a backup client reports it, started `daysAgo` days ago.
std::string HistoryJSON(int user, int profile, double daysAgo, std::uint64_t serial) {
  HistoryStruct run;
  HistoryStructRecord& r = run.Item;
  r.LoginUsername = UserName(user);
  // Wraps at the default number of profiles, so the names match profiles that exist.
  r.ProfileName = ProfileName(profile % 50);
  r.ProfileVersion = 3;
  // Follows from the user index, so a user keeps one computer: index 3 gives PC-0021.
  r.ComputerName = fmt::format("PC-{:04}", user * 7 % 1000);
  r.Username = fmt::format("CORP\\{}", UserName(user));
  // Times count in days here, so the age in days is simply subtracted.
  r.ThreadStartTime = NowUTC() - daysAgo;
  r.ProfileStartTime = r.ThreadStartTime;
  r.ProfileType = 1;
  r.BackupType = 2;
  // Every 17th serial, beginning with 0, is a failed run with a message; the others have result 0
  // and no message.
  r.RunResult = serial % 17 == 0 ? 3 : 0;
  r.ErrMsg = serial % 17 == 0 ? "Destination not reachable: \\\\nas01\\backup" : "";
  r.FilesScannedCnt = static_cast<int>(10000 + serial % 5000);
  r.AllFilesChangedCnt = static_cast<int>(serial % 300);
  // Whole MiB from 0 to 999: serial 1500 gives 500 MiB.
  r.BytesCopiedToDest = static_cast<std::int64_t>(serial % 1000) * 1048576;
  return ToJSON(run);
}

// ---- flows ----

bool IsResult(unsigned status, std::string_view body) { return status == 200 && body.starts_with("{\"result\""); }

// A good answer earns the given units. A bad one earns none and keeps the status with the first
// 200 characters of its body for the report. Only the start of the body is compared, which spares
// the load generator from parsing each answer.
Outcome Judge(unsigned status, std::string_view body, std::uint64_t units = 1) {
  if (IsResult(status, body)) return {true, units, {}};
  return {false, 0, fmt::format("HTTP {}: {}", status, body.substr(0, 200))};
}

// Logs in once as one of the users (or the administrator), then repeats one request.
class RepeatFlow : public Flow {
 public:
  // Without a login text the flow goes straight to its request. The group decides which result the
  // answers are counted in.
  RepeatFlow(std::string body, std::optional<std::string> login = {}, int group = 0)
      : FBody(std::move(body)), FLogin(std::move(login)), FGroup(group) {}
  bool Setup(Request& request) override {
    // A request is offered here only while a login is wanted and has not yet been accepted by
    // SetupAnswer.
    if (!FLogin || FLoggedIn) return false;
    request.body = *FLogin;
    return true;
  }
  void SetupAnswer(unsigned status, std::string_view body) override {
    // The result is JSON text inside a JSON string, so its quotes arrive escaped. The search
    // therefore includes the backslash before the quote. An answer that reports no success is
    // refused even with status 200.
    if (!IsResult(status, body) || body.find("Success\\\":true") == std::string_view::npos)
      throw std::runtime_error(fmt::format("login failed: {}", body.substr(0, 200)));
    FLoggedIn = true;
  }
  bool Next(Request& request) override {
    request.body = FBody;
    return true;
  }
  Outcome Answer(unsigned status, std::string_view body) override { return Judge(status, body); }
  int Group() const override { return FGroup; }

 private:
  std::string FBody;
  std::optional<std::string> FLogin;
  int FGroup;
  bool FLoggedIn = false;
};

// Login and Logout of an ordinary user, over and over; a cycle counts when both succeed.
class LoginLogoutFlow : public Flow {
 public:
  // Both bodies are encoded once, so the loop does not spend client time on them.
  explicit LoginLogoutFlow(int user)
      : FLogin(LoginBody(UserName(user), UserPassword(user))), FLogout(rpc::EncodeRequest(fn::Logout.name, {})) {}
  bool Next(Request& request) override {
    request.body = FLoginNext ? FLogin : FLogout;
    return true;
  }
  Outcome Answer(unsigned status, std::string_view body) override {
    // The turn changes before the answer is judged, so a failed login is still followed by a
    // logout and the two stay in step.
    const bool wasLogin = FLoginNext;
    FLoginNext = !FLoginNext;
    if (wasLogin) {
      FLoginOk = IsResult(status, body) && body.find("Success\\\":true") != std::string_view::npos;
      // A good login counts as an answer with 0 units, because the cycle is earned at the logout.
      // A failed one may still look like a result with status 200, so 400 is passed to make Judge
      // report an error.
      return FLoginOk ? Outcome{true, 0, {}} : Judge(400, body);
    }
    // One unit only when the login before it succeeded.
    Outcome outcome = Judge(status, body, FLoginOk ? 1 : 0);
    return outcome;
  }

 private:
  std::string FLogin, FLogout;
  bool FLoginNext = true;
  bool FLoginOk = false;
};

// Reports runs with AddHistory as one user; every good answer is one row.
class AddHistoryFlow : public Flow {
 public:
  // With 100,000 rows, serial 0 is dated 30 days back and serial 50,000 is dated 15. With 0 rows
  // each run is dated 0.01 day back, about 14 minutes.
  AddHistoryFlow(int index, int connections, int rows) : FIndex(index), FConnections(connections), FRows(rows) {}
  bool Setup(Request& request) override {
    if (FLoggedIn) return false;
    request.body = LoginBody(UserName(FIndex), UserPassword(FIndex));
    return true;
  }
  void SetupAnswer(unsigned status, std::string_view body) override {
    if (!IsResult(status, body)) throw std::runtime_error(fmt::format("login failed: {}", body.substr(0, 200)));
    FLoggedIn = true;
  }
  bool Next(Request& request) override {
    // Gives each client serials of its own. With 32 connections client 5 uses 5, 37, 69 and so on,
    // and together the clients cover the numbers without gaps as long as they keep pace.
    const std::uint64_t serial =
        FSerial++ * static_cast<std::uint64_t>(FConnections) + static_cast<std::uint64_t>(FIndex);
    // Spread over 30 days, oldest first.
    const double daysAgo =
        FRows > 0 ? 30.0 * (1.0 - static_cast<double>(serial % static_cast<std::uint64_t>(FRows)) / FRows) : 0.01;
    request.body = rpc::EncodeRequest(
        fn::AddHistory.name, {P::Details(HistoryJSON(FIndex, static_cast<int>(serial % 50), daysAgo, serial))});
    return true;
  }
  Outcome Answer(unsigned status, std::string_view body) override {
    // Success is exactly an empty result. A text in the result is a refusal, so it is passed on
    // with 400 to count as an error in spite of its status.
    if (status == 200 && body == "{\"result\":\"\"}") return {true, 1, {}};
    return Judge(400, body);
  }

 private:
  int FIndex, FConnections, FRows;
  std::uint64_t FSerial = 0;
  bool FLoggedIn = false;
};

// Downloads the managed profiles in parts of 64 KiB, one profile after the other; the
// units are the bytes received.
class DownloadFlow : public Flow {
  static constexpr std::uint64_t kPartSize = 65536;

 public:
  DownloadFlow(int index, int profiles) : FIndex(index), FProfiles(profiles), FProfile(index % profiles) {}
  bool Setup(Request& request) override {
    if (FLoggedIn) return false;
    request.body = LoginBody(UserName(FIndex), UserPassword(FIndex));
    return true;
  }
  void SetupAnswer(unsigned status, std::string_view body) override {
    if (!IsResult(status, body)) throw std::runtime_error(fmt::format("login failed: {}", body.substr(0, 200)));
    FLoggedIn = true;
  }
  bool Next(Request& request) override {
    request.body = rpc::EncodeRequest(
        fn::DownloadProfile.name, {P::ProfileName(ProfileName(FProfile)), P::PartNum(FPart), P::PartSize(kPartSize)});
    return true;
  }
  Outcome Answer(unsigned status, std::string_view body) override {
    constexpr std::string_view kPrefix = "{\"result\":{\"$bytes\":\"";
    if (status != 200 || !body.starts_with(kPrefix)) return Judge(400, body);
    const std::string_view data = body.substr(kPrefix.size(), body.size() - kPrefix.size() - 3);
    std::uint64_t bytes = data.size() / 4 * 3;
    if (data.ends_with("=="))
      bytes -= 2;
    else if (data.ends_with("="))
      bytes -= 1;
    // A part shorter than asked is the file's last, as a client that counts the bytes
    // against GetProfileSize knows: it does not ask for a part beyond the end.
    if (bytes < kPartSize) {
      FPart = 1;
      FProfile = (FProfile + 1) % FProfiles;
    } else {
      ++FPart;
    }
    return {true, bytes, {}};
  }

 private:
  int FIndex, FProfiles, FProfile;
  int FPart = 1;
  bool FLoggedIn = false;
};

// GETs one file from nginx; the units are the bytes received.
class FileFlow : public Flow {
 public:
  bool Next(Request& request) override {
    request.method = "GET";
    // Has to match the file that MeasureRound writes into the server's files folder.
    request.target = "/files/profile.bin";
    return true;
  }
  Outcome Answer(unsigned status, std::string_view body) override {
    if (status != 200) return {false, 0, fmt::format("HTTP {}", status)};
    return {true, body.size(), {}};
  }
};

std::unique_ptr<Flow> Repeat(std::string body, std::optional<std::string> login = {}, int group = 0) {
  return std::make_unique<RepeatFlow>(std::move(body), std::move(login), group);
}

std::string AdminLogin() { return LoginBody("admin", ""); }

// Asks for 31 days, one more than LoadHistory spreads its rows over, so that the limit and not the
// window cuts the listing when enough rows are loaded.
std::string GetHistoryBody() {
  return rpc::EncodeRequest(fn::GetHistory.name,
                            {P::Limit(10000), P::TimeOffSet(31), P::TimeType(static_cast<int>(ETL_Days))});
}

void Check(const GroupResult& result, const std::string& what) {
  // A single failed answer ends the run, because a rate that includes failures would not be
  // comparable.
  if (result.errors > 0)
    throw std::runtime_error(
        fmt::format("{}: {} failed answers, the first: {}", what, result.errors, result.firstError));
  // Answers that came after the measured window (drained) still show that the calls
  // work: a slow machine gives low figures, not a failure.
  if (result.okTotal == 0) throw std::runtime_error(what + ": no answer at all");
}

// The rows of the history: those of VLMHistory and those the service staged under load and
// has not moved there yet (its table VLMHistoryRecent). One statement reads both in one
// snapshot, and a move is one transaction, so no row is counted twice or missed.
std::uint64_t HistoryRowCount(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::uint64_t count = 0;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 60000);
    sqlite3_stmt* stmt = nullptr;
    const bool staging = sqlite3_table_column_metadata(handle, nullptr, "VLMHistoryRecent", nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr) == SQLITE_OK;
    const char* sql = staging ? "SELECT (SELECT COUNT(*) FROM VLMHistory) + (SELECT COUNT(*) FROM VLMHistoryRecent)"
                              : "SELECT COUNT(*) FROM VLMHistory";
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      count = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return count;
}

// ---- the table ----

enum class Direction { AtLeast, AtMost };

// One line of the result table. A row is either relative, with a goal on its ratio to a baseline,
// or absolute, with a goal on the value itself. Values that could not be measured stay empty, so
// that they are not mistaken for zero.
struct Row {
  std::string figure;
  double value = 0;
  std::string unit;
  std::optional<double> baseline;  // none: an absolute goal, or the baseline could not run
  std::string baselineName;
  bool relative = true;  // the goal is a ratio to the baseline; else an absolute limit
  Direction direction = Direction::AtLeast;
  double goal = 0;
  std::string note;
  std::optional<double> ratio;                      // over several rounds: the median of their ratios
  std::optional<std::pair<double, double>> spread;  // over several rounds: the lowest and highest baseline
  bool figureOnly = false;                          // shown beside its baseline, without a goal

  std::optional<double> Ratio() const {
    if (!relative) return std::nullopt;
    // The median ratio of several rounds goes before the quotient of the two medians, which can
    // differ from it.
    if (ratio) return ratio;
    // A baseline of zero or less gives no ratio, which also avoids the division.
    if (!baseline || *baseline <= 0) return std::nullopt;
    return value / *baseline;
  }
  // Has three outcomes: true, false, or empty when there is no goal or no ratio to judge by.
  std::optional<bool> Holds() const {
    if (figureOnly) return std::nullopt;
    // The -1 never reaches the comparison, because the next line returns when the ratio is
    // missing.
    const double measured = relative ? Ratio().value_or(-1) : value;
    if (relative && !Ratio()) return std::nullopt;
    return direction == Direction::AtLeast ? measured >= goal : measured <= goal;
  }
  std::string GoalText() const {
    if (figureOnly) return "-";
    const char* op = direction == Direction::AtLeast ? ">=" : "<=";
    if (!relative) return fmt::format("{} {:g} {}", op, goal, unit);
    // Goals from 1 up read as a factor and smaller ones as a percentage: 5 becomes "5x" and 0.35
    // becomes "35%".
    return goal >= 1 ? fmt::format("{} {:g}x", op, goal) : fmt::format("{} {:g}%", op, goal * 100);
  }
};

// A row without a goal, used as it is for the list below the table and as the start of the two
// kinds of goal below.
Row Info(std::string figure, double value, std::string unit) {
  Row r;
  r.figure = std::move(figure);
  r.value = value;
  r.unit = std::move(unit);
  return r;
}

// A goal that is a ratio of the figure to its baseline.
Row Relative(std::string figure, double value, std::string unit, std::optional<double> baseline,
             std::string baselineName, Direction direction, double goal) {
  Row r = Info(std::move(figure), value, std::move(unit));
  // May be empty. The row then stays in the table with "n/a" and the baseline's name, so that a
  // missing measurement remains visible.
  r.baseline = baseline;
  r.baselineName = std::move(baselineName);
  r.direction = direction;
  r.goal = goal;
  return r;
}

// A goal that is a limit on the figure itself.
Row Absolute(std::string figure, double value, std::string unit, double limit) {
  Row r = Info(std::move(figure), value, std::move(unit));
  r.relative = false;
  // Absolute goals are upper limits throughout: memory, latency and failed calls.
  r.direction = Direction::AtMost;
  r.goal = limit;
  return r;
}

std::string Number(double v) {
  if (v >= 1000) return fmt::format("{:.0f}", v);
  if (v >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.3g}", v);
}

// The holds column: judged only from a quiet run.
std::string HoldsText(const Row& r, bool judged) {
  auto holds = r.Holds();
  // The order matters: a row without a goal shows a dash even on a busy machine, and a busy
  // machine hides the verdict of a row that has one.
  std::string text = r.figureOnly ? "-"
                     : !judged    ? "not judged (busy machine)"
                     : holds      ? (*holds ? "yes" : "NO")
                                  : "n/a";
  // Added in all cases, so a note about missing rows shows even when the run is not judged.
  if (!r.note.empty()) text += " (" + r.note + ")";
  return text;
}

void PrintTable(const std::vector<Row>& rows, const std::vector<Row>& info, bool judged) {
  // The header is a line like the others, so it takes part in the column widths.
  std::vector<std::vector<std::string>> cells = {{"figure", "value", "baseline", "ratio", "goal", "holds"}};
  for (const Row& r : rows) {
    std::string baseline = r.baseline ? fmt::format("{} {} ({})", Number(*r.baseline), r.unit, r.baselineName)
                                      : (r.relative ? fmt::format("n/a ({})", r.baselineName) : "-");
    // With one round the lowest and the highest baseline are the same, and the range is left out.
    if (r.baseline && r.spread && r.spread->first != r.spread->second)
      baseline += fmt::format(" [{} to {}]", Number(r.spread->first), Number(r.spread->second));
    std::string ratio = r.Ratio() ? fmt::format("{:.2f}", *r.Ratio()) : "-";
    cells.push_back(
        {r.figure, fmt::format("{} {}", Number(r.value), r.unit), baseline, ratio, r.GoalText(), HoldsText(r, judged)});
  }
  std::vector<std::size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  auto print = [&](const std::vector<std::string>& line) {
    std::string text = "|";
    // The inner braces take the width from the second argument, which pads each cell to its
    // column.
    for (std::size_t i = 0; i < line.size(); ++i) text += fmt::format(" {:<{}} |", line[i], widths[i]);
    std::cout << text << "\n";
  };
  print(cells[0]);
  std::string rule = "|";
  // Two more than the width, for the space on either side of a cell.
  for (auto w : widths) rule += std::string(w + 2, '-') + "|";
  std::cout << rule << "\n";
  for (std::size_t i = 1; i < cells.size(); ++i) print(cells[i]);
  std::cout << "\nBaselines and other figures of this run:\n";
  for (const Row& r : info) std::cout << fmt::format("  {}: {} {}\n", r.figure, Number(r.value), r.unit);
  std::cout.flush();
}

// Baseline, ratio and verdict are written as null when they are missing, so a reader finds these
// keys in each row. A null verdict means not judged, which is not the same as false.
boost::json::object RowJson(const Row& r, bool judged) {
  boost::json::object o;
  o["figure"] = r.figure;
  o["value"] = r.value;
  o["unit"] = r.unit;
  if (r.baseline)
    o["baseline"] = *r.baseline;
  else
    o["baseline"] = nullptr;
  o["baselineName"] = r.baselineName;
  if (r.spread) o["baselineSpread"] = boost::json::array{r.spread->first, r.spread->second};
  if (auto ratio = r.Ratio())
    o["ratio"] = *ratio;
  else
    o["ratio"] = nullptr;
  o["goal"] = r.GoalText();
  if (auto holds = r.Holds(); holds && judged)
    o["holds"] = *holds;
  else
    o["holds"] = nullptr;
  if (!r.note.empty()) o["note"] = r.note;
  return o;
}

// ---- the debug log against raw writes ----

struct LogFigures {
  double lineNanos = 0;
  double rawNanos = 0;
};

// Runs the separate benchmark program and reads its JSON from a pipe. A program that is missing,
// fails or lacks one of the two results gives nullopt, and the run goes on without this figure.
std::optional<LogFigures> MeasureDebugLog(const Options& o) {
  if (o.debugLogBench.empty() || ::access(o.debugLogBench.c_str(), X_OK) != 0) return std::nullopt;
  // The "threads:1$" in the filter leaves out the variant with four threads. Standard error is
  // dropped so that only JSON is read. A full run at 5 seconds uses the cap of 1 second, while 0.6
  // seconds would give 0.3.
  const std::string command = fmt::format(
      "'{}' --benchmark_filter='BM_WriteDebugLine/real_time/threads:1$|BM_RawWrite' --benchmark_format=json "
      "--benchmark_min_time={} 2>/dev/null",
      o.debugLogBench.string(), o.smoke ? 0.01 : std::min(1.0, o.seconds / 2));
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char chunk[4096];
  // Reads to the end before pclose, so that the program can write all its output.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  LogFigures figures;
  const auto doc = boost::json::parse(text);
  for (const auto& b : doc.at("benchmarks").as_array()) {
    const std::string name(b.at("name").as_string());
    double nanos = b.at("real_time").to_number<double>();
    const std::string unit(b.at("time_unit").as_string());
    // The program names its time unit, and the figures are kept in nanoseconds: 2 us become 2000.
    if (unit == "us")
      nanos *= 1e3;
    else if (unit == "ms")
      nanos *= 1e6;
    if (name.starts_with("BM_WriteDebugLine")) figures.lineNanos = nanos;
    if (name.starts_with("BM_RawWrite")) figures.rawNanos = nanos;
  }
  // A benchmark that did not appear in the output left its figure at 0.
  if (figures.lineNanos <= 0 || figures.rawNanos <= 0) return std::nullopt;
  return figures;
}

// ---- the run ----

// The one-minute load average of the machine (from /proc/loadavg); nullopt when unknown.
std::optional<double> LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double oneMinute = 0;
  // The first number in the file is the average over one minute.
  if (in >> oneMinute) return oneMinute;
  return std::nullopt;
}

// What one round measures: the baselines and the service's figures, side by side.
struct Round {
  double walSingle = 0, rollbackSingle = 0, walBatch = 0;
  std::optional<double> nginxPost, nginxFile;
  std::optional<LogFigures> log;
  double version = 0, versionP99 = 0, managed = 0, cycles = 0, added = 0;
  std::string addedNote;  // rows answered as stored that are not in the store
  double historyP50 = 0, historyP99 = 0, rawSelectMs = 0;
  std::size_t jsonBytes = 0;
  double download = 0;
  double versionBesideP99 = 0, versionBesideP50 = 0, historyBeside = 0;
  // The mixed load: per function its failed calls and p99 latency.
  std::vector<std::pair<std::uint64_t, double>> mixed;
  std::uint64_t rowsAfter = 0;
  // The service on PostgreSQL against raw libpq on the same cluster; none when left out.
  struct Pg {
    double rawInsert = 0, added = 0, cycles = 0;
    std::string addedNote;
    double historyP50 = 0, rawSelectMs = 0;
    std::uint64_t rowsAfter = 0;
    // "GetManagedProfiles" from one node, and from two nodes on the same database.
    double managedOneNode = 0, managedTwoNodes = 0;
  };
  std::optional<Pg> pg;
};

// "AddHistory" from 32 clients for the load's time; `countRows` counts the rows of the
// store, before and after, so that a row answered as stored but missing shows.
struct AddedRows {
  double rate = 0;
  std::uint64_t rowsAfter = 0;
  std::string note;
};
// Takes the load by value, because it sets its own number of connections and the caller goes on
// using its copy.
AddedRows MeasureAddHistory(LoadOptions load, const std::function<std::uint64_t()>& countRows) {
  load.connections = 32;
  const std::uint64_t rowsBefore = countRows();
  // The 32 has to equal the number of connections, since the flows use it to keep their serials
  // apart. The 0 dates the rows close to now.
  const LoadResult added = RunLoad(load, [&](int i) { return std::make_unique<AddHistoryFlow>(i, 32, 0); });
  Check(added[0], "AddHistory");
  AddedRows result;
  // Counted after the load has returned, when no further rows are being sent.
  result.rowsAfter = countRows();
  result.rate = added[0].UnitsPerSecond();
  // Compared with all good answers, including those that came after the measured window, because
  // their rows are stored too.
  if (result.rowsAfter - rowsBefore != added[0].okTotal)
    result.note = fmt::format("{} rows answered, {} stored", added[0].okTotal, result.rowsAfter - rowsBefore);
  return result;
}

// "GetHistory" of 10,000 rows as the administrator from one client, one call after the other.
GroupResult MeasureGetHistory(const Options& o, std::uint16_t port) {
  LoadOptions single;
  single.port = port;
  single.connections = 1;
  // Only an upper bound. The number of calls normally ends this load.
  single.duration = 300s;
  single.maxRequests = static_cast<std::uint64_t>(o.historyCalls);
  const LoadResult history = RunLoad(single, [](int) { return Repeat(GetHistoryBody(), AdminLogin()); });
  Check(history[0], "GetHistory");
  return history[0];
}

// The functions of the mixed load, one connection group each.
const std::vector<std::string> kMixedNames = {"Login + Logout", "AddHistory", "GetManagedProfiles",
                                              "GetHistory (small)"};

// Puts a flow into a group of its own, so that its answers are counted apart.
class GroupedFlow : public Flow {
 public:
  // Owns the wrapped flow and hands on each call unchanged; only the group number is its own. It
  // is for flows that take no group themselves.
  GroupedFlow(std::unique_ptr<Flow> flow, int group) : FFlow(std::move(flow)), FGroup(group) {}
  bool Setup(Request& request) override { return FFlow->Setup(request); }
  void SetupAnswer(unsigned status, std::string_view body) override { FFlow->SetupAnswer(status, body); }
  bool Next(Request& request) override { return FFlow->Next(request); }
  Outcome Answer(unsigned status, std::string_view body) override { return FFlow->Answer(status, body); }
  int Group() const override { return FGroup; }

 private:
  std::unique_ptr<Flow> FFlow;
  int FGroup;
};

std::string SmallHistoryBody() {
  // At most 100 rows from one day, a light request beside the 10,000 rows of GetHistoryBody.
  return rpc::EncodeRequest(fn::GetHistory.name,
                            {P::Limit(100), P::TimeOffSet(1), P::TimeType(static_cast<int>(ETL_Days))});
}

// Takes the baselines and the service's figures one after the other, so that changes in the
// machine during a long run touch both sides of a ratio about equally. It needs a service with
// users, profiles and history already loaded. Failed answers throw and end the run, except in the
// mixed load, where they are counted as a figure.
Round MeasureRound(const Options& o, Service& service, const WorkFolder& work, int index,
                   const std::string& versionAnswer) {
  const auto duration = Duration(o);
  Round r;
  auto step = [&](const std::string& what) { Progress(fmt::format("round {}/{}: {}", index + 1, o.rounds, what)); };

  step("raw SQLite inserts");
  // A folder for each round, removed after the inserts so that the files do not pile up on the
  // disk.
  const fs::path rawFolder = work.Path() / fmt::format("raw{}", index);
  fs::create_directories(rawFolder);
  // The service's own file supplies the table definition and the row to insert, so it must already
  // hold history.
  r.walSingle = RawInsertRate(service.HistoryDb(), rawFolder, "WAL", 1, duration, 0);
  r.rollbackSingle = RawInsertRate(service.HistoryDb(), rawFolder, "DELETE", 1, duration, 0);
  r.walBatch = RawInsertRate(service.HistoryDb(), rawFolder, "WAL", 100, duration, 0);
  std::error_code ignored;
  fs::remove_all(rawFolder, ignored);

  step("debug log line against raw write");
  r.log = MeasureDebugLog(o);

  if (auto nginx = NginxServer::Find()) {
    step("nginx: small POST and a 100 KiB file");
    // Lives until the end of this block, so nginx has stopped before the service is measured. It
    // answers with the service's own Version reply, which makes the bodies equal.
    NginxServer server(*nginx, work.Path() / fmt::format("nginx{}", index), FreeLoopbackPort(), versionAnswer);
    {
      // The inner block closes the file before the first client asks for it.
      std::ofstream file(server.FilesFolder() / "profile.bin", std::ios::binary);
      // The same bytes as the first profile uploaded to the service.
      file << ProfileBytes(0, o.profileSize);
    }
    LoadOptions load;
    load.port = server.Port();
    // The same 64 clients as for Version below; the file load uses 16, as DownloadProfile does.
    load.connections = 64;
    load.duration = duration;
    const LoadResult post = RunLoad(load, [](int) { return Repeat(rpc::EncodeRequest(fn::Version.name, {})); });
    Check(post[0], "nginx small POST");
    r.nginxPost = post[0].UnitsPerSecond();
    load.connections = 16;
    const LoadResult file = RunLoad(load, [](int) { return std::make_unique<FileFlow>(); });
    Check(file[0], "nginx file");
    // From bytes per second to MB/s, with 1 MB as 1,000,000 bytes.
    r.nginxFile = file[0].UnitsPerSecond() / 1e6;
  } else if (index == 0) {
    // Said in the first round only.
    Progress("nginx is not installed: its baselines are left out");
  }

  // Shared by the steps below, which change only the number of connections. A value set in one
  // step holds until another step sets it.
  LoadOptions load;
  load.port = service.Port();
  load.duration = duration;

  step("Version");
  load.connections = 64;
  const LoadResult version = RunLoad(load, [](int) { return Repeat(rpc::EncodeRequest(fn::Version.name, {})); });
  Check(version[0], "Version");
  r.version = version[0].UnitsPerSecond();
  r.versionP99 = version[0].PercentileMillis(0.99);

  step("GetManagedProfiles");
  const LoadResult managed = RunLoad(load, [](int i) {
    // Each of the 64 clients logs in as a different user, since there are 100 of them by default.
    return Repeat(rpc::EncodeRequest(fn::GetManagedProfiles.name, {}), LoginBody(UserName(i), UserPassword(i)));
  });
  Check(managed[0], "GetManagedProfiles");
  r.managed = managed[0].UnitsPerSecond();

  step("Login + Logout");
  load.connections = 32;
  const LoadResult cycles = RunLoad(load, [](int i) { return std::make_unique<LoginLogoutFlow>(i); });
  Check(cycles[0], "Login + Logout");
  r.cycles = cycles[0].UnitsPerSecond();

  step("AddHistory");
  // The rows are counted in the database file itself and not through the service.
  const AddedRows added = MeasureAddHistory(load, [&] { return HistoryRowCount(service.HistoryDb()); });
  r.rowsAfter = added.rowsAfter;
  r.added = added.rate;
  r.addedNote = added.note;

  step("GetHistory of 10,000 rows");
  // Follows AddHistory, so the new rows are already in the store for this listing and for the raw
  // one after it.
  const GroupResult history = MeasureGetHistory(o, service.Port());
  r.historyP50 = history.PercentileMillis(0.5);
  r.historyP99 = history.PercentileMillis(0.99);
  // The raw listing right after, over the same rows.
  r.rawSelectMs = RawSelectSerialiseMillis(service.HistoryDb(), 10000, o.historyCalls, &r.jsonBytes);

  step("DownloadProfile");
  load.connections = 16;
  const LoadResult download = RunLoad(load, [&](int i) { return std::make_unique<DownloadFlow>(i, o.profiles); });
  Check(download[0], "DownloadProfile");
  r.download = download[0].UnitsPerSecond() / 1e6;

  step("Version while 10 GetHistory calls run");
  LoadOptions beside = load;
  // Ten clients for GetHistory and one for Version, counted in groups 0 and 1.
  beside.connections = 11;
  beside.threads = 2;
  // At least 5 seconds, or half a second in a smoke run, so that a short time per figure still
  // leaves the single Version client enough calls for a p99.
  beside.duration = std::max<std::chrono::milliseconds>(duration, o.smoke ? 500ms : 5000ms);
  const LoadResult underLoad = RunLoad(beside, [](int i) {
    if (i < 10) return Repeat(GetHistoryBody(), AdminLogin(), 0);
    return Repeat(rpc::EncodeRequest(fn::Version.name, {}), std::nullopt, 1);
  });
  Check(underLoad[0], "GetHistory beside Version");
  Check(underLoad[1], "Version beside GetHistory");
  r.versionBesideP99 = underLoad[1].PercentileMillis(0.99);
  r.versionBesideP50 = underLoad[1].PercentileMillis(0.5);
  r.historyBeside = underLoad[0].UnitsPerSecond();

  step(fmt::format("mixed load of {} clients", o.mixedClients));
  LoadOptions mixedLoad = load;
  mixedLoad.connections = o.mixedClients;
  mixedLoad.threads = 2;
  mixedLoad.duration = std::chrono::milliseconds(static_cast<std::int64_t>(o.mixedSeconds * 1000));
  const int groups = static_cast<int>(kMixedNames.size());
  const LoadResult mixed = RunLoad(mixedLoad, [&](int i) -> std::unique_ptr<Flow> {
    // Deals the clients out in turn: 200 clients make 50 for each of the four functions. The
    // numbers follow the order of kMixedNames.
    const int group = i % groups;
    switch (group) {
      case 0:
        return std::make_unique<GroupedFlow>(std::make_unique<LoginLogoutFlow>(i), group);
      case 1:
        // Given the number of all mixed clients, because the index runs over all of them and the
        // serials must stay apart.
        return std::make_unique<GroupedFlow>(std::make_unique<AddHistoryFlow>(i, o.mixedClients, 0), group);
      case 2:
        return Repeat(rpc::EncodeRequest(fn::GetManagedProfiles.name, {}), LoginBody(UserName(i), UserPassword(i)),
                      group);
      default:
        return Repeat(SmallHistoryBody(), AdminLogin(), group);
    }
  });
  for (int g = 0; g < groups; ++g) {
    const GroupResult& result = mixed[g];
    // Failures are only reported here. They are added up later in a row whose limit is 0.
    if (result.errors > 0)
      Progress(fmt::format("mixed load: {} failed {} call(s), the first: {}", kMixedNames[static_cast<std::size_t>(g)],
                           result.errors, result.firstError));
    r.mixed.emplace_back(result.errors, result.PercentileMillis(0.99));
  }
  return r;
}

// The load client's threads for the figures on PostgreSQL, the same for one node and for
// two: one thread used about 30% of a core for two nodes' 12,000 "GetManagedProfiles"
// calls a second and 22% for 11,000 "AddHistory" rows a second (busy machine); with four
// the client is far from being what limits a figure.
constexpr int kPgClientThreads = 4;

// "GetManagedProfiles" from 64 logged-in clients spread over the nodes' ports.
double MeasureManagedProfiles(const Options& o, const std::vector<std::uint16_t>& ports) {
  LoadOptions load;
  load.ports = ports;
  load.connections = 64;
  load.threads = kPgClientThreads;
  load.duration = Duration(o);
  const LoadResult managed = RunLoad(load, [](int i) {
    return Repeat(rpc::EncodeRequest(fn::GetManagedProfiles.name, {}), LoginBody(UserName(i), UserPassword(i)));
  });
  Check(managed[0], fmt::format("GetManagedProfiles on {} node(s)", ports.size()));
  return managed[0].UnitsPerSecond();
}

// The PostgreSQL part of a round: the raw baselines on the cluster and the service on it,
// side by side; then "GetManagedProfiles" from one node and from two nodes on the database.
Round::Pg MeasurePgRound(const Options& o, const Service& service, const Service& second, const std::string& database,
                         int index) {
  auto step = [&](const std::string& what) {
    Progress(fmt::format("PostgreSQL round {}/{}: {}", index + 1, o.rounds, what));
  };
  Round::Pg pg;
  step("raw single-row inserts");
  pg.rawInsert = RawPgInsertRate(database, Duration(o));

  step("AddHistory");
  LoadOptions load;
  load.port = service.Port();
  load.duration = Duration(o);
  load.threads = kPgClientThreads;
  const AddedRows added = MeasureAddHistory(load, [&] { return PgHistoryRowCount(database); });
  pg.added = added.rate;
  pg.addedNote = added.note;
  pg.rowsAfter = added.rowsAfter;

  step("Login + Logout");
  load.connections = 32;
  const LoadResult cycles = RunLoad(load, [](int i) { return std::make_unique<LoginLogoutFlow>(i); });
  Check(cycles[0], "Login + Logout on PostgreSQL");
  pg.cycles = cycles[0].UnitsPerSecond();

  step("GetManagedProfiles from one node, then from two");
  pg.managedOneNode = MeasureManagedProfiles(o, {service.Port()});
  pg.managedTwoNodes = MeasureManagedProfiles(o, {service.Port(), second.Port()});

  step("GetHistory of 10,000 rows");
  pg.historyP50 = MeasureGetHistory(o, service.Port()).PercentileMillis(0.5);
  pg.rawSelectMs = RawPgSelectSerialiseMillis(database, 10000, o.historyCalls);
  return pg;
}

// The middle value, or the mean of the two middle ones: 1, 2, 3 and 4 give 2.5. No values give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A figure against its baseline over the rounds: the median of the rounds' ratios, the
// medians of value and baseline, and the baseline's spread.
Row RelativeOverRounds(const std::vector<Round>& rounds, std::string figure, std::string unit,
                       const std::function<double(const Round&)>& value,
                       const std::function<std::optional<double>(const Round&)>& baseline, std::string baselineName,
                       Direction direction, double goal) {
  // Ratios are formed within a round and only then reduced to their median. Values 10, 20, 30
  // against baselines 40, 10, 20 give ratios 0.25, 2 and 1.5 and so 1.5, while the medians alone
  // would give 20 / 20 = 1.
  std::vector<double> values, baselines, ratios;
  for (const Round& r : rounds) {
    values.push_back(value(r));
    // A round without a usable baseline still adds its value but no ratio.
    if (auto b = baseline(r); b && *b > 0) {
      baselines.push_back(*b);
      ratios.push_back(value(r) / *b);
    }
  }
  Row row = Relative(std::move(figure), Median(values), std::move(unit),
                     baselines.empty() ? std::nullopt : std::optional<double>(Median(baselines)),
                     std::move(baselineName), direction, goal);
  // When no round had a baseline, ratio and spread stay empty and the row is not judged.
  if (!ratios.empty()) {
    row.ratio = Median(ratios);
    row.spread = {*std::min_element(baselines.begin(), baselines.end()),
                  *std::max_element(baselines.begin(), baselines.end())};
  }
  return row;
}

Row AbsoluteOverRounds(const std::vector<Round>& rounds, std::string figure, std::string unit,
                       const std::function<double(const Round&)>& value, double limit) {
  std::vector<double> values;
  for (const Round& r : rounds) values.push_back(value(r));
  return Absolute(std::move(figure), Median(values), std::move(unit), limit);
}

// The medians of a figure that has no goal, over the rounds.
Row InfoOverRounds(const std::vector<Round>& rounds, std::string figure, std::string unit,
                   const std::function<double(const Round&)>& value) {
  // A value of 0 stands for "not measured" here, as with nginx when it is missing, and is left out
  // so that it does not pull the median down.
  std::vector<double> values;
  for (const Round& r : rounds)
    if (value(r) > 0) values.push_back(value(r));
  std::string text = std::move(figure);
  // A single value has no range worth showing, so the name stays plain.
  if (values.size() > 1) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    text += fmt::format(" (median of {}; {} to {})", values.size(), Number(*low), Number(*high));
  }
  return Info(std::move(text), Median(values), std::move(unit));
}

// The groups and the users, each user in one group, through the administrator's session.
void LoadUsers(Caller& admin, const Options& o) {
  // The administrator's login comes first, because the calls below run in this caller's session.
  admin.Result(fn::Login.name, {P::Username("admin"), P::Password("")});
  for (int g = 0; g < o.groups; ++g) {
    GroupStruct group;
    group.Item = {GroupName(g), "backup clients of one site"};
    // An empty text is the answer of a successful call; Expect throws on anything else.
    admin.Expect(fn::AddGroup.name, {P::Details(ToJSON(group))}, "");
  }
  for (int u = 0; u < o.users; ++u) {
    UserStruct user;
    user.Item.Username = UserName(u);
    user.Item.ClearPassword = UserPassword(u);
    user.Item.SecurityProfile = "AllAccess";
    admin.Expect(fn::AddUser.name, {P::Details(ToJSON(user))}, "");
    // Comes after the user and the groups have been created. With 100 users and 10 groups, each
    // group gets 10 users.
    admin.Expect(fn::AddUserToGroup.name, {P::Username(UserName(u)), P::Groupname(GroupName(u % o.groups))}, "");
  }
}

// The managed profiles, each in one group, through the administrator's session.
void LoadProfiles(Caller& admin, const Options& o) {
  for (int p = 0; p < o.profiles; ++p) {
    ProfileStruct details;
    details.Item = {.ProfileName = ProfileName(p),
                    .ProfileVersion = 1,
                    .ProfileGUID = "",
                    .ImportSchedule = true,
                    .DeleteProfile = false,
                    .ProfileDesc = "nightly documents"};
    const rpc::Value reply = admin.Result(fn::UploadProfile.name,
                                          {P::ProfileDetails(ToJSON(details)), P::Data(ProfileBytes(p, o.profileSize)),
                                           P::PartStatus(static_cast<int>(EUSFirstAndOnlyPart))});
    if (!FromJSON<UploadProfileResult>(reply.Text()).Item.Result.empty())
      throw std::runtime_error("UploadProfile failed: " + reply.Text());
    admin.Expect(fn::AddProfileToGroup.name, {P::ProfileName(ProfileName(p)), P::GroupName(GroupName(p % o.groups))},
                 "");
  }
}

// A month of run history from 32 clients; the rows per second.
double LoadHistory(const Options& o, std::uint16_t port) {
  LoadOptions load;
  load.port = port;
  load.connections = 32;
  load.duration = 600s;
  // The limit holds for each connection, so the rows are divided by 32 and rounded up: 100,000
  // rows make 3125 each, and 2000 make 63 each, or 2016 in all.
  load.maxRequests = static_cast<std::uint64_t>((o.historyRows + 31) / 32);
  const LoadResult loaded =
      RunLoad(load, [&](int i) { return std::make_unique<AddHistoryFlow>(i, 32, o.historyRows); });
  Check(loaded[0], "loading the history");
  return loaded[0].UnitsPerSecond();
}

// The PostgreSQL part after the rounds on SQLite, so that it takes nothing from them: a
// private durable cluster and a second service on it with the same users and history, then
// one PostgreSQL round per round. The reason when it is left out or failed, else empty.
constexpr std::string_view kPgFailed = "failed: ";

std::string MeasurePostgreSql(const Options& o, const WorkFolder& work, std::vector<Round>& rounds,
                              std::vector<Row>& pgInfo) {
  if (!o.postgresql) return "left out (--no-postgresql)";
  Progress("starting a private PostgreSQL cluster");
  std::string reason;
  const std::unique_ptr<test::TPgCluster> cluster = test::TPgCluster::Private(true, reason);
  if (!cluster) return "left out: " + reason;
  // A failure from here on fails the run, but the figures on SQLite are still printed.
  try {
    const std::string database = cluster->DatabaseURI("vlm_bench");
    Progress("starting the service on PostgreSQL");
    Service service(o.service, work.Path() / "service-pg", database);
    Progress(fmt::format("loading {} users and {} history rows on PostgreSQL", o.users, o.historyRows));
    Caller admin(service.Port());
    LoadUsers(admin, o);
    LoadProfiles(admin, o);
    pgInfo.push_back(
        Info("history rows loaded per second on PostgreSQL (32 clients)", LoadHistory(o, service.Port()), "rows/s"));
    // The rounds start seconds after the load, before autovacuum has looked at the new
    // rows; until it has, the planner takes the table for a small one and a listing of the
    // newest runs reads and sorts every row of its window (the raw listing as well).
    PgAnalyzeHistory(database);
    // A second node on the same database, reached directly (half of the connections).
    Progress("starting a second node on the same PostgreSQL database");
    Service second(o.service, work.Path() / "service-pg-2", database);
    for (std::size_t i = 0; i < rounds.size(); ++i)
      rounds[i].pg = MeasurePgRound(o, service, second, database, static_cast<int>(i));
  } catch (const std::exception& e) {
    for (Round& r : rounds) r.pg.reset();
    return std::string(kPgFailed) + e.what();
  }
  return {};
}

// A row answered as stored that is not in the store fails the goal whatever the rate.
void FailOnMissingRows(Row& row, const std::string& note) {
  if (note.empty()) return;
  row.note = note;
  // No rate reaches an infinite goal, so a row of the "at least" kind can no longer hold.
  row.goal = INFINITY;
}

int Run(const Options& o) {
  // Read before anything of this run adds load of its own.
  const std::optional<double> loadAverage = LoadAverage();
  const bool quiet = loadAverage && *loadAverage < kQuietLoadAverage;
  RaiseFileLimit();
  WorkFolder work(o.keep);
  if (o.keep) Progress("work folder " + work.Path().string());
  std::vector<Row> rows, info;

  Progress("starting the service");
  Service service(o.service, work.Path() / "service");
  std::this_thread::sleep_for(o.smoke ? 100ms : 1000ms);
  const double idleMiB = ResidentMiB(service.Pid());

  // ---- the fleet ----
  Progress(fmt::format("loading {} users in {} groups, {} profiles of {} KiB", o.users, o.groups, o.profiles,
                       o.profileSize / 1024));
  Caller admin(service.Port());
  LoadUsers(admin, o);
  LoadProfiles(admin, o);

  Progress(fmt::format("loading {} history rows over 30 days", o.historyRows));
  info.push_back(Info("history rows loaded per second (32 clients)", LoadHistory(o, service.Port()), "rows/s"));

  // ---- memory ----
  Progress(fmt::format("memory with {} sessions and {} idle connections", o.sessions, o.idleConnections));
  double sessionsMiB = 0, connectionsMiB = 0;
  {
    LoadOptions load;
    load.port = service.Port();
    load.connections = 16;
    load.keepCookie = false;  // every call opens a session
    load.duration = 120s;
    load.maxRequests = static_cast<std::uint64_t>((o.sessions + 15) / 16);
    const LoadResult opened = RunLoad(load, [](int) { return Repeat(rpc::EncodeRequest("$ping", {})); });
    Check(opened[0], "opening sessions");
    sessionsMiB = ResidentMiB(service.Pid());
  }
  {
    IdleConnections idle("127.0.0.1", service.Port(), o.idleConnections,
                         {"POST", "/rtc", rpc::EncodeRequest(fn::Version.name, {})});
    std::this_thread::sleep_for(200ms);
    connectionsMiB = ResidentMiB(service.Pid());
  }

  // ---- the rounds: baselines and service side by side ----
  Caller versionCaller(service.Port());
  const std::string versionAnswer = rpc::EncodeResult(versionCaller.Result(fn::Version.name));
  std::vector<Round> rounds;
  for (int i = 0; i < o.rounds; ++i) rounds.push_back(MeasureRound(o, service, work, i, versionAnswer));
  std::vector<Row> pgInfo;
  const std::string pgLeftOut = MeasurePostgreSql(o, work, rounds, pgInfo);
  if (!pgLeftOut.empty()) Progress("PostgreSQL part " + pgLeftOut);

  // ---- the table ----
  const std::string post = "nginx small POST";
  const std::string insert = "raw WAL/FULL insert";
  auto nginxPost = [](const Round& r) { return r.nginxPost; };
  auto walSingle = [](const Round& r) { return std::optional<double>(r.walSingle); };
  rows.push_back(RelativeOverRounds(
      rounds, "\"Version\" calls/s, 64 keep-alive clients with cookies", "calls/s",
      [](const Round& r) { return r.version; }, nginxPost, post, Direction::AtLeast, 0.6));
  rows.push_back(RelativeOverRounds(
      rounds, "\"GetManagedProfiles\" (50 profiles) calls/s, 64 logged-in clients", "calls/s",
      [](const Round& r) { return r.managed; }, nginxPost, post, Direction::AtLeast, 0.35));
  rows.push_back(RelativeOverRounds(
      rounds, "Login + Logout cycles/s, 32 clients", "/s", [](const Round& r) { return r.cycles; }, walSingle, insert,
      Direction::AtLeast, 1.0));
  Row addRow = RelativeOverRounds(
      rounds, "\"AddHistory\" rows/s, 32 clients", "rows/s", [](const Round& r) { return r.added; }, walSingle, insert,
      Direction::AtLeast, 5.0);
  for (const Round& r : rounds) FailOnMissingRows(addRow, r.addedNote);
  rows.push_back(addRow);
  rows.push_back(RelativeOverRounds(
      rounds, "\"GetHistory\" of 10,000 rows, p50 latency", "ms", [](const Round& r) { return r.historyP50; },
      [](const Round& r) { return std::optional<double>(r.rawSelectMs); }, "raw select + JSON", Direction::AtMost,
      1.5));
  rows.push_back(RelativeOverRounds(
      rounds, "\"DownloadProfile\" 100 KiB in 64 KiB parts, 16 clients", "MB/s",
      [](const Round& r) { return r.download; }, [](const Round& r) { return r.nginxFile; }, "nginx, same file",
      Direction::AtLeast, 0.25));
  const bool logMeasured = std::all_of(rounds.begin(), rounds.end(), [](const Round& r) { return r.log.has_value(); });
  rows.push_back(RelativeOverRounds(
      rounds, "debug log line", "ns", [](const Round& r) { return r.log ? r.log->lineNanos : 0; },
      [](const Round& r) { return r.log ? std::optional<double>(r.log->rawNanos) : std::nullopt; },
      logMeasured ? "raw write of the same bytes" : "debug_log_bench not built", Direction::AtMost, 3.0));
  rows.push_back(Absolute("resident memory, idle", idleMiB, "MiB", 30));
  rows.push_back(Absolute(fmt::format("resident memory, {} open sessions", o.sessions), sessionsMiB, "MiB", 100));
  rows.push_back(
      Absolute(fmt::format("resident memory, {} idle connections", o.idleConnections), connectionsMiB, "MiB", 100));
  rows.push_back(AbsoluteOverRounds(
      rounds, "\"Version\" p99 latency while 10 \"GetHistory\" calls run", "ms",
      [](const Round& r) { return r.versionBesideP99; }, 10));
  for (std::size_t g = 0; g < kMixedNames.size(); ++g) {
    const std::string name =
        fmt::format("mixed load, {} clients, {:g} s: {}", o.mixedClients, o.mixedSeconds, kMixedNames[g]);
    Row latency = AbsoluteOverRounds(
        rounds, name + ", p99 latency", "ms", [g](const Round& r) { return r.mixed[g].second; }, 50);
    std::uint64_t failed = 0;
    for (const Round& r : rounds) failed += r.mixed[g].first;
    Row failures = Absolute(name + ", failed calls (all rounds)", static_cast<double>(failed), "calls", 0);
    rows.push_back(std::move(latency));
    rows.push_back(std::move(failures));
  }
  // The service on PostgreSQL, after the figures on SQLite.
  if (pgLeftOut.empty()) {
    Row pgAdd = RelativeOverRounds(
        rounds, "\"AddHistory\" rows/s on PostgreSQL, 32 clients", "rows/s", [](const Round& r) { return r.pg->added; },
        [](const Round& r) { return std::optional(r.pg->rawInsert); }, "raw PostgreSQL single-row insert",
        Direction::AtLeast, 3.0);
    for (const Round& r : rounds) FailOnMissingRows(pgAdd, r.pg->addedNote);
    rows.push_back(pgAdd);
    // A figure beside the raw inserts, without a goal (as "GetHistory" below).
    Row pgCycles = RelativeOverRounds(
        rounds, "Login + Logout cycles/s on PostgreSQL, 32 clients", "/s", [](const Round& r) { return r.pg->cycles; },
        [](const Round& r) { return std::optional(r.pg->rawInsert); }, "raw PostgreSQL single-row insert",
        Direction::AtLeast, 0);
    pgCycles.figureOnly = true;
    rows.push_back(pgCycles);
    rows.push_back(RelativeOverRounds(
        rounds, "\"GetManagedProfiles\" (50 profiles) calls/s on PostgreSQL, two nodes, 64 logged-in clients",
        "calls/s", [](const Round& r) { return r.pg->managedTwoNodes; },
        [](const Round& r) { return std::optional(r.pg->managedOneNode); }, "one node on the same database",
        Direction::AtLeast, 1.6));
    Row pgHistory = RelativeOverRounds(
        rounds, "\"GetHistory\" of 10,000 rows on PostgreSQL, p50 latency", "ms",
        [](const Round& r) { return r.pg->historyP50; },
        [](const Round& r) { return std::optional(r.pg->rawSelectMs); }, "raw libpq select + JSON", Direction::AtMost,
        0);
    pgHistory.figureOnly = true;
    rows.push_back(pgHistory);
  }

  struct Other {
    const char* name;
    const char* unit;
    double (*value)(const Round&);
  };
  static constexpr Other kOthers[] = {
      {"raw SQLite insert, WAL, synchronous FULL, 1 row per transaction", "rows/s",
       [](const Round& r) { return r.walSingle; }},
      {"raw SQLite insert, rollback journal, synchronous FULL, 1 row per transaction", "rows/s",
       [](const Round& r) { return r.rollbackSingle; }},
      {"raw SQLite insert, WAL, synchronous FULL, 100 rows per transaction", "rows/s",
       [](const Round& r) { return r.walBatch; }},
      {"nginx small POST, 64 keep-alive clients", "calls/s", [](const Round& r) { return r.nginxPost.value_or(0); }},
      {"nginx 100 KiB file, 16 clients", "MB/s", [](const Round& r) { return r.nginxFile.value_or(0); }},
      {"raw select of 10,000 history rows + compact JSON (p50)", "ms", [](const Round& r) { return r.rawSelectMs; }},
      {"  its JSON text", "MB", [](const Round& r) { return static_cast<double>(r.jsonBytes) / 1e6; }},
      {"\"Version\" p99 latency, 64 clients", "ms", [](const Round& r) { return r.versionP99; }},
      {"\"GetHistory\" p99 latency, alone", "ms", [](const Round& r) { return r.historyP99; }},
      {"\"GetHistory\" calls/s while beside \"Version\"", "calls/s", [](const Round& r) { return r.historyBeside; }},
      {"\"Version\" p50 latency while 10 \"GetHistory\" calls run", "ms",
       [](const Round& r) { return r.versionBesideP50; }},
  };
  for (const Other& other : kOthers) info.push_back(InfoOverRounds(rounds, other.name, other.unit, other.value));
  info.push_back(Info("history rows in the store at the end", static_cast<double>(rounds.back().rowsAfter), "rows"));
  if (pgLeftOut.empty()) {
    info.insert(info.end(), pgInfo.begin(), pgInfo.end());
    info.push_back(InfoOverRounds(rounds, "raw PostgreSQL insert, synchronous_commit on, 1 row per transaction",
                                  "rows/s", [](const Round& r) { return r.pg->rawInsert; }));
    info.push_back(InfoOverRounds(rounds, "raw PostgreSQL select of 10,000 history rows + compact JSON (p50)", "ms",
                                  [](const Round& r) { return r.pg->rawSelectMs; }));
    info.push_back(
        Info("history rows on PostgreSQL at the end", static_cast<double>(rounds.back().pg->rowsAfter), "rows"));
  }

  const std::string loadText = loadAverage ? fmt::format("{:.2f}", *loadAverage) : "unknown";
  std::cout << fmt::format("\nVLMService benchmark ({}, {} round(s), {:g} s per figure, {} history rows)\n",
                           o.smoke ? "smoke run" : "full run", o.rounds, o.seconds, o.historyRows);
  std::cout << fmt::format("Load average at the start: {}.", loadText);
  if (quiet)
    std::cout << " A quiet machine: the table says which goals hold.\n\n";
  else
    std::cout << fmt::format(
        " Not a quiet machine (a run is judged only below {:g}): other work shares the cores and moves the "
        "baselines and the service differently, so this run does not say whether a goal holds.\n\n",
        kQuietLoadAverage);
  if (!pgLeftOut.empty()) std::cout << "PostgreSQL part: " << pgLeftOut << ".\n\n";
  PrintTable(rows, info, quiet);

  if (!o.json.empty()) {
    boost::json::object doc;
    doc["smoke"] = o.smoke;
    doc["secondsPerFigure"] = o.seconds;
    doc["rounds"] = o.rounds;
    doc["historyRows"] = o.historyRows;
    if (loadAverage)
      doc["loadAverageAtStart"] = *loadAverage;
    else
      doc["loadAverageAtStart"] = nullptr;
    doc["judged"] = quiet;
    doc["postgresql"] = pgLeftOut.empty() ? "measured" : pgLeftOut;
    boost::json::array goals, others;
    for (const Row& r : rows) goals.push_back(RowJson(r, quiet));
    for (const Row& r : info)
      others.push_back(boost::json::object{{"figure", r.figure}, {"value", r.value}, {"unit", r.unit}});
    doc["goals"] = std::move(goals);
    doc["figures"] = std::move(others);
    std::ofstream out(o.json, std::ios::trunc);
    out << boost::json::serialize(doc) << "\n";
    if (!out) throw std::runtime_error("cannot write " + o.json.string());
  }
  return pgLeftOut.starts_with(kPgFailed) ? 1 : 0;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
#ifdef VLM_BENCH_SERVICE
  // A path set at build time is the default, and --service replaces it.
  o.service = VLM_BENCH_SERVICE;
#endif
#ifdef VLM_BENCH_DEBUG_LOG_BENCH
  o.debugLogBench = VLM_BENCH_DEBUG_LOG_BENCH;
#endif
  // Remember which times and counts were given, so that --smoke does not replace them wherever it
  // stands on the command line.
  bool secondsGiven = false, mixedGiven = false, roundsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the value and moves the loop past it. An option at the end of the
    // line without a value is an error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--service")
      o.service = value();
    else if (arg == "--debug-log-bench")
      o.debugLogBench = value();
    else if (arg == "--json")
      o.json = value();
    else if (arg == "--seconds") {
      // Text that is no number makes stod throw, which main reports like other errors.
      o.seconds = std::stod(value());
      secondsGiven = true;
    } else if (arg == "--rounds") {
      o.rounds = std::stoi(value());
      roundsGiven = true;
    } else if (arg == "--mixed-seconds") {
      o.mixedSeconds = std::stod(value());
      mixedGiven = true;
    } else if (arg == "--smoke")
      o.smoke = true;
    else if (arg == "--no-postgresql")
      o.postgresql = false;
    else if (arg == "--keep")
      o.keep = true;
    else
      throw std::runtime_error(
          "unknown option " + arg +
          " (options: --service PATH --seconds S --rounds N --mixed-seconds S --smoke --no-postgresql --json FILE "
          "--keep)");
  }
  // Done after all arguments are read: "--smoke --seconds 2" and "--seconds 2 --smoke" both keep
  // the 2 seconds.
  if (o.smoke) {
    if (!secondsGiven) o.seconds = 0.3;
    o.historyRows = 2000;
    o.sessions = 500;
    o.idleConnections = 100;
    o.historyCalls = 3;
    if (!roundsGiven) o.rounds = 1;
    o.mixedClients = 20;
    // Follows the time per figure that was settled above, so it is 0.3 seconds unless told
    // otherwise.
    if (!mixedGiven) o.mixedSeconds = o.seconds;
  }
  if (o.service.empty()) throw std::runtime_error("--service PATH is needed");
  // Written as a negated range so that "nan", which stod accepts, is refused as well: its
  // comparisons are all false.
  if (!(o.seconds > 0 && o.seconds <= 60)) throw std::runtime_error("--seconds must be above 0 and at most 60");
  if (!(o.mixedSeconds > 0 && o.mixedSeconds <= 120))
    throw std::runtime_error("--mixed-seconds must be above 0 and at most 120");
  if (o.rounds < 1 || o.rounds > 9) throw std::runtime_error("--rounds must be 1 to 9");
  return o;
}

}  // namespace
}  // namespace vlm::bench

// SIGPIPE is ignored so that writing to a connection the other side has closed gives an error to
// handle and does not end the process. Exceptions from the options or the run end up here as one
// line and exit status 1.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return vlm::bench::Run(vlm::bench::ParseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "vlm_bench: " << e.what() << std::endl;
    return 1;
  }
}
