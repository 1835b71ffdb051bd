/*
 * Runs the service program as a child process and judges its state from three sources: waitpid,
 * HTTP requests to /STATUS and the text it appends to output.txt. The constructor picks the port,
 * Launch writes the settings and spawns the child, and Start waits until it is ready. Running
 * reaps the child and stores its exit status, which Stop and WaitForExit then read, so they all go
 * through it. A test listener, registered before main, skips tests when PostgreSQL is asked for
 * but cannot start. The functions at the end query a running service as its administrator.
 */
#include "tests/support/service_process.h"

#include "tests/support/pg_cluster.h"

#include "common/text.h"
#include "model/errors.h"
#include "model/ini_file.h"
#include "model/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace vlm::test {

namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// A missing file reads as empty, so Output and DebugLog work before the program has written
// anything.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Skips every test of a PostgreSQL run when the cluster cannot start, before its fixture
// is made (whose services then do not start).
class TSkipWithoutPostgreSql : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (TestsOnPostgreSql() && TPgCluster::Shared() == nullptr)
      GTEST_SKIP() << "PostgreSQL: " << TPgCluster::UnavailableReason();
  }
};

// The constant exists for its initializer, which registers the listener during static
// initialization. The listener list takes ownership of the object.
[[maybe_unused]] const bool kSkipWithoutPostgreSqlListens = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TSkipWithoutPostgreSql);
  return true;
}();

}  // namespace

bool TestsOnPostgreSql() {
  // The variable is read once, so later changes to the environment have no effect after a
  // successful call. A wrong name throws and leaves the static uninitialized, so the next call
  // checks again.
  static const bool onPostgreSql = [] {
    const char* backend = std::getenv("VLM_TEST_BACKEND");
    const std::string_view name = backend ? backend : "";
    if (name.empty() || name == "sqlite") return false;
    if (name == "postgresql") return true;
    throw std::runtime_error("VLM_TEST_BACKEND is \"" + std::string(name) + "\": use sqlite or postgresql");
  }();
  return onPostgreSql;
}

std::filesystem::path ServiceBinary() {
  // Another build's program (the same sources built with other sanitizers) may stand in.
  if (const char* other = std::getenv("VLM_TEST_SERVICE_BINARY"); other != nullptr && *other != '\0') return other;
#ifdef VLM_SERVICE_BINARY
  return VLM_SERVICE_BINARY;
#else
  throw std::runtime_error("This test program was built without the VLMService program");
#endif
}

std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose, and getsockname writes the choice back into address.
  // The port is free again after the close, so another process may take it before the service
  // listens; Start allows for that.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("Cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

ServiceProcess::ServiceProcess(ServiceOptions options) : FOptions(std::move(options)) {
  std::filesystem::create_directories(DataFolder());
  FPort = FreeLoopbackPort();
  for (const auto& [name, value] : FOptions.settings)
    if (name == "Port") FPort = static_cast<std::uint16_t>(std::stoi(value));
  // A test the listener has skipped still gets its fixture built, so the service must not be
  // started here.
  if (FOptions.start && !::testing::Test::IsSkipped()) Start();
}

ServiceProcess::~ServiceProcess() {
  if (FPid > 0 && Running()) Stop();
}

void ServiceProcess::WriteSettings() {
  std::ofstream out(SettingsFile(), std::ios::binary | std::ios::trunc);
  out << "[VLMServiceV2]\n";
  // Defaults are written just for names the options leave out, so a default does not compete with
  // a value the test gave.
  bool hasPort = false, hasPath = false, hasUpdateURL = false, hasDatabase = false;
  for (const auto& [name, value] : FOptions.settings) {
    hasPort = hasPort || name == "Port";
    hasPath = hasPath || name == "SettingsPath";
    hasUpdateURL = hasUpdateURL || name == "LYNXUpdateURL";
    hasDatabase = hasDatabase || name == "Database";
  }
  if (!hasDatabase && TestsOnPostgreSql()) {
    if (FDatabase.empty()) {
      TPgCluster* cluster = TPgCluster::Shared();
      if (cluster == nullptr) throw std::runtime_error("PostgreSQL: " + TPgCluster::UnavailableReason());
      FDatabase = cluster->FreshSchema("vlm_services");
    }
    out << "Database=" << FDatabase << "\n";
  }
  if (!hasPort) out << "Port=" << FPort << "\n";
  if (!hasPath) out << "SettingsPath=" << DataFolder().string() << "/\n";
  // The installer update check of a test service stays on this machine: a closed
  // loopback port answers at once.
  if (!hasUpdateURL) out << "LYNXUpdateURL=https://127.0.0.1:1/velmoralynx-v-check.txt\n";
  for (const auto& [name, value] : FOptions.settings) out << name << "=" << value << "\n";
}

void ServiceProcess::Launch() {
  if (FPid > 0 && Running()) throw std::runtime_error("The service runs already");
  // An existing file is kept, so a restart uses the settings as the test or the last run left
  // them.
  if (!std::filesystem::exists(SettingsFile())) WriteSettings();
  // Without this reset, Running would report the new process as ended because of the status of the
  // one before.
  FExitStatus.reset();

  auto output = (FDir / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added: stdout must be open on the file before stderr is
  // duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // The program must not believe that systemd started it.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("INVOCATION_ID=") ||
        entry.starts_with("VLM_SERVICE_SETTINGS="))
      continue;
    env.emplace_back(entry);
  }
  // The pointers are collected after env is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = ServiceBinary().string();
  std::string option = "--settings";
  std::string settings = SettingsFile().string();
  char* argv[] = {program.data(), option.data(), settings.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) throw std::runtime_error("Cannot start " + program + ": " + std::strerror(rc));
  FPid = pid;
}

void ServiceProcess::Start(std::chrono::milliseconds timeout) {
  // The output file keeps what earlier starts printed: only what this start prints counts.
  const std::size_t earlier = Output().size();
  const auto printed = [&](std::string_view aText) {
    const std::string output = Output();
    return output.size() > earlier && std::string_view(output).substr(earlier).find(aText) != std::string_view::npos;
  };
  Launch();
  // The wait for an answer and the wait for the start message both count from about the same
  // moment, so together they get one timeout, not two.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ready = WaitUntilAnswers(timeout);
  // The program reports its start once the whole start sequence has run (start-up
  // message written); answering comes a moment earlier. What answers may be another
  // test's service that took the port while this one was stopped (its port is free then):
  // this one listens once that one is gone, and says so.
  while (ready && !(printed(" started (") && printed("Listening on "))) {
    if (!Running() || std::chrono::steady_clock::now() >= deadline) {
      ready = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ready) {
    auto output = Output();
    if (Running()) Stop();
    throw std::runtime_error("The service did not answer; its output:\n" + output);
  }
}

bool ServiceProcess::WaitUntilAnswers(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each try, so a program that ends during start-up fails the wait at once. An
    // exception or another status means "not ready yet" and leads to a new try with a new client.
    if (!Running()) return false;
    try {
      RpcClient client("127.0.0.1", FPort);
      client.SetTimeout(std::chrono::seconds(5));
      if (client.Request("GET", "/STATUS").status == 200) return true;
    } catch (const std::exception&) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceProcess::Running() {
  // A reaped pid may be given to another process, so waitpid is not called again once a status is
  // stored.
  if (FPid <= 0 || FExitStatus) return false;
  int status = 0;
  pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r == 0) return true;
  // An exit with code 3 gives 3, a death by SIGKILL (9) gives 128 + 9 = 137, and a failed waitpid
  // gives -1.
  FExitStatus = r == FPid ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
  return false;
}

std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Empty here when the program was never launched, so nullopt does not prove that the timeout
  // passed.
  return FExitStatus;
}

int ServiceProcess::Stop(std::chrono::milliseconds timeout) {
  if (!Running()) return FExitStatus.value_or(-1);
  ::kill(FPid, SIGTERM);
  if (auto status = WaitForExit(timeout)) return *status;
  ::kill(FPid, SIGKILL);
  // The killed child still has to be reaped or it would stay a zombie. This stores 137, so a later
  // Stop returns 137 although this one returns -1.
  WaitForExit(std::chrono::seconds(10));
  return -1;
}

std::string ServiceProcess::SettingsValue(std::string_view name) const {
  auto doc = ParseIni(ReadFile(SettingsFile()));
  return doc.Get("VLMServiceV2", name).value_or("");
}

std::string ServiceProcess::Output() const { return ReadFile(FDir / "output.txt"); }

std::string ServiceProcess::DebugLog() const {
  auto bytes = ReadFile(DataFolder() / "debug2.txt");
  // The log is read as UTF-16 with the low byte first: the bytes 41 00 become U+0041, "A". Halving
  // the size drops an odd last byte, as a half-written unit would leave.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return Utf16ToUtf8(units);
}

std::vector<std::string> StatusMessages(RpcClient& aAdmin) {
  std::vector<std::string> texts;
  const rpc::Record params = {P::TimeOffSet(1), P::TimeType(ETL_Hours), P::MinLevel(ESL_Debug),
                              P::MaxLevel(ESL_Critical)};
  // Result throws on an error reply, so a refused call does not look like an empty log.
  for (const auto& row : FromJSON<StatusArray>(aAdmin.Result(fn::GetStatus, params).Text()))
    texts.push_back(row.StatusMessage);
  return texts;
}

SessionArray LookAtSessions(const ServiceProcess& service) {
  // Each try logs in anew; only a machine too slow for any test would run out of tries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A new client for each try starts without the cookie of the session that was lost.
    RpcClient admin = service.Client();
    const rpc::Value login = admin.Result(fn::Login, {P::Username("admin"), P::Password("")});
    // A refused login can arrive as a normal result, which Result does not throw on, so its text
    // is checked for success.
    if (login.Text().find(R"("Success":true)") == std::string::npos)
      throw std::runtime_error("The administrator cannot log in: " + login.Text());
    const rpc::Reply sessions = admin.Call(fn::GetSessions);
    // Just this message means the session ran out and is worth another try; other errors go to the
    // caller.
    if (sessions.isError && sessions.error == kNotLoggedInMessage) continue;
    if (sessions.isError) throw std::runtime_error("GetSessions failed: " + sessions.error);
    admin.Call(fn::Logout);
    return FromJSON<SessionArray>(sessions.result.Text());
  }
  throw std::runtime_error("Every look at the sessions lost its own session before GetSessions");
}

}  // namespace vlm::test
