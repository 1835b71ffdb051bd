// The real VLMService program, started for one test on a free loopback port with a
// settings file and data folder of its own in a temporary folder, and stopped with
// SIGTERM at the end.
//
// The stores keep their data where the environment variable VLM_TEST_BACKEND says: SQLite
// files in the data folder (unset or "sqlite"), or a new, empty schema of the tests'
// private PostgreSQL cluster (tests/support/pg_cluster.h) for each ServiceProcess
// ("postgresql"), unless the test sets "Database" itself. A ServiceProcess started again
// keeps its schema, as it keeps its data folder. On PostgreSQL every test of the program is
// skipped, with the reason, when the cluster cannot start here.
#pragma once

#include "tests/support/patience.h"
#include "tests/support/rpc_client.h"
#include "tests/support/temp_dir.h"

#include "model/wrappers.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlm::test {

struct ServiceOptions {
  // Extra values of [VLMServiceV2] (e.g. {"MaxSessions", "2"}, {"TestSessionLifeSecs", "2"});
  // Port and SettingsPath are set by the helper unless given here.
  std::vector<std::pair<std::string, std::string>> settings;
  // Start in the constructor and wait until the service answers.
  bool start = true;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();  // stops the service when it runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Writes the settings file (when the test has not written its own meanwhile) and
  // starts the program without waiting.
  void Launch();
  // Launch, then wait until /STATUS answers and the program has reported its start;
  // throws with the program's output when it ends or does not answer within the time.
  void Start(std::chrono::milliseconds timeout = kTestPatience);
  // True once /STATUS answers.
  bool WaitUntilAnswers(std::chrono::milliseconds timeout);
  // SIGTERM, then the exit status (killed after `timeout`: -1).
  int Stop(std::chrono::milliseconds timeout = kTestPatience);
  // Waits for the program to end by itself; its exit status, or nullopt after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();

  std::uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  const std::filesystem::path& Folder() const { return FDir.Path(); }
  std::filesystem::path DataFolder() const { return FDir / "data"; }
  std::filesystem::path SettingsFile() const { return FDir / "settings.ini"; }

  // Writes the settings file from the options (done by Launch when there is none).
  void WriteSettings();
  // A value of [VLMServiceV2] as the settings file holds it now ("" when absent).
  std::string SettingsValue(std::string_view name) const;
  // What the program printed (standard output and error).
  std::string Output() const;
  // debug2.txt of the data folder as UTF-8 ("" when there is none).
  std::string DebugLog() const;

  // The value of "Database" the service was given: the PostgreSQL connection URI of its
  // schema, or "" (its SQLite files).
  std::string Database() const { return SettingsValue("Database"); }

  // A client of this service on 127.0.0.1.
  RpcClient Client() const { return RpcClient("127.0.0.1", FPort); }

 private:
  TempDir FDir;
  ServiceOptions FOptions;
  std::uint16_t FPort = 0;
  pid_t FPid = -1;
  std::optional<int> FExitStatus;
  std::string FDatabase;  // the schema chosen at the first WriteSettings (PostgreSQL)
};

// True when the services of this run keep their stores in PostgreSQL (VLM_TEST_BACKEND).
bool TestsOnPostgreSql();

// Ends the running test as skipped, with the reason, when it runs on PostgreSQL: for what
// only SQLite files have (their pages and size, damage, permissions, copies of them).
#define VLM_SKIP_ON_POSTGRESQL(aReason)    \
  if (!::vlm::test::TestsOnPostgreSql()) { \
  } else                                   \
    GTEST_SKIP() << "SQLite only: " << (aReason)

// The service's sessions as GetSessions lists them, looked at by the administrator on a
// session opened for the look (it is among them, logged in as "admin") and logged out
// after it. However short a test makes the life of sessions, the look does not depend on
// the machine's speed: a look whose own session ran out before GetSessions reached the
// service is made again.
SessionArray LookAtSessions(const ServiceProcess& service);

// The texts of the status log's rows of the last hour, every level, as aAdmin (logged in
// as an administrator) lists them with GetStatus.
std::vector<std::string> StatusMessages(RpcClient& aAdmin);

// A TCP port on the loopback interface that nothing listens on right now.
std::uint16_t FreeLoopbackPort();

// The program under test: the build's VLMService, or the program named by the environment
// variable VLM_TEST_SERVICE_BINARY (the same sources built another way).
std::filesystem::path ServiceBinary();

}  // namespace vlm::test
