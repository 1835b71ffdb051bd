/*
 * Runs HAProxy as a child process tied to an object's lifetime, with its configuration and its
 * output passed through files in the test's folder.
 */
#include "tests/support/haproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

extern char** environ;

namespace vlm::test {

std::string HaproxyProgram() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

THaproxy::THaproxy(const std::string& aProgram, const TempDir& aDir, const std::string& aConfig)
    : FOutput((aDir / "haproxy.txt").string()) {
  const auto config = aDir / "haproxy.cfg";
  // The temporary stream closes at the end of this statement, so the configuration is written out
  // before the child starts.
  std::ofstream(config) << aConfig;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, FOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in order: stdout must already be the file when stderr becomes its copy.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // With -db the program stays in the foreground, so FPid remains the process to signal and reap.
  std::string program = aProgram, file = "-f", path = config.string(), foreground = "-db";
  char* argv[] = {program.data(), file.data(), path.data(), foreground.data(), nullptr};
  const int rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) FPid = -1;
}

THaproxy::~THaproxy() {
  // With -1, kill would signal every process it may reach.
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  ::waitpid(FPid, nullptr, 0);
}

std::string THaproxy::Output() const {
  std::ifstream in(FOutput);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vlm::test
