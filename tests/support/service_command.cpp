/*
 * Builds a shell command line for the service program, runs it through popen and collects its
 * output until the pipe ends.
 */
#include "tests/support/service_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace vlm::test {

ProgramRun RunServiceCommand(const ServiceProcess& aService, const std::vector<std::string>& aArgs) {
  const auto quoted = [](const std::string& aText) { return "'" + aText + "'"; };
  std::string command = quoted(ServiceBinary().string());
  for (const std::string& arg : aArgs) command += " " + quoted(arg);
  command += " --settings " + quoted(aService.SettingsFile().string()) + " 2>&1";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When no pipe can be made, the run keeps its defaults: status -1 and no output.
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Output.append(buffer, n);
  // The output is read to its end first, so the program cannot block on a full pipe while pclose
  // waits for it.
  const int status = ::pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vlm::test
