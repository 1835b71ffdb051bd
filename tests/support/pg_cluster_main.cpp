// vlm_pg_cluster start|stop <file>: the PostgreSQL cluster that one CTest run shares
// (tests/support/pg_cluster.h), as the setup and cleanup of the CTest fixture.
//
// "start" stops what an earlier run left under <file>, then starts a cluster owned by a
// keeper process and writes where it is into <file> (a run going on at the same time in
// the same build folder keeps its cluster, and its tests that start later attach to the
// newer one). The keeper stops the server and
// removes its folder when "stop" asks (SIGTERM) or when the process that ran "start"
// (CTest) is gone, so that a run that was killed leaves nothing behind. Without a
// working PostgreSQL "start" writes no file and still succeeds: the tests then start
// clusters of their own or skip, as they do when run by hand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using vlm::test::TPgCluster;
using vlm::test::TPgClusterPlace;

constexpr std::string_view kProgram = "vlm_pg_cluster";

// A descriptor that becomes readable when process aPid ends; -1 when it is gone already.
int PidDescriptor(pid_t aPid) { return static_cast<int>(::syscall(SYS_pidfd_open, aPid, 0)); }

// Waits for whichever of aFirst and aSecond becomes readable first.
void WaitForEither(int aFirst, int aSecond) {
  pollfd fds[2] = {{aFirst, POLLIN, 0}, {aSecond, POLLIN, 0}};
  while (::poll(fds, aSecond < 0 ? 1 : 2, -1) < 0 && errno == EINTR) {}
}

// Whether aPid is a keeper (a process of this program), not a process that reuses the id.
bool IsKeeper(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/cmdline");
  const std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return commandLine.find(kProgram) != std::string::npos;
}

// The keeper: starts the cluster, writes where it is into aFile, reports on aReport ("ok"
// or "!" and the reason), keeps the cluster until SIGTERM, SIGINT or SIGHUP arrives or
// process aWatched ends, then stops it.
int Keep(const std::string& aFile, pid_t aWatched, int aReport) {
  ::setsid();
  // Off CTest's output pipes, which it reads until every holder closes them.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  sigset_t signals;
  ::sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalDescriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);
  const int watched = PidDescriptor(aWatched);

  std::string reason;
  std::unique_ptr<TPgCluster> cluster = TPgCluster::Private(false, reason);
  std::string report = "!" + reason;
  if (cluster) {
    try {
      TPgClusterPlace place = cluster->Place();
      place.runPid = aWatched;
      place.Save(aFile);
      report = "ok";
    } catch (const std::exception& e) {
      report = "!" + std::string(e.what());
      cluster.reset();
    }
  }
  if (::write(aReport, report.data(), report.size()) < 0) cluster.reset();
  ::close(aReport);
  if (!cluster) return 0;
  if (watched >= 0) WaitForEither(signalDescriptor, watched);
  cluster.reset();
  return 0;
}

// Stops the cluster named by aFile, unless it serves another run that is still going
// (two CTest runs in one build folder: each stops its own).
int Stop(const std::string& aFile) {
  const auto place = TPgClusterPlace::Load(aFile);
  if (place && place->runPid != ::getppid() && place->runPid > 0 && ::kill(place->runPid, 0) == 0) return 0;
  if (place) {
    if (const int keeper = PidDescriptor(place->keeperPid); keeper >= 0) {
      if (IsKeeper(place->keeperPid) && ::kill(place->keeperPid, SIGTERM) == 0) WaitForEither(keeper, -1);
      ::close(keeper);
    }
    // A keeper that was killed left its folder.
    std::error_code error;
    if (fs::path(place->folder).filename().string().starts_with("vlm-pg-")) fs::remove_all(place->folder, error);
  }
  std::error_code error;
  fs::remove(aFile, error);
  return 0;
}

int Start(const std::string& aFile) {
  Stop(aFile);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t watched = ::getppid();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    std::perror("fork");
    return 1;
  }
  if (keeper == 0) {
    ::close(report[0]);
    return Keep(aFile, watched, report[1]);
  }
  ::close(report[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;)
    if (n > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  ::close(report[0]);
  if (answer != "ok") {
    std::fprintf(stderr, "No shared PostgreSQL cluster, the tests start their own: %s\n",
                 answer.empty() ? "the keeper ended" : answer.c_str() + 1);
    return 0;
  }
  std::printf("PostgreSQL cluster for this run: %s\n", aFile.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command == "start") return Start(argv[2]);
  if (command == "stop") return Stop(argv[2]);
  std::fprintf(stderr, "usage: %s start|stop <file>\n", argv[0]);
  return 2;
}
