// HAProxy for the end-to-end tests that put a load balancer in front of the service: the
// program (when installed) and one process of it, run in the foreground with a
// configuration of the test's, stopped with SIGTERM at the end.
#pragma once

#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <string>

namespace vlm::test {

// The HAProxy program; "" when it is not installed.
std::string HaproxyProgram();

class THaproxy {
 public:
  // Writes aConfig to aDir/haproxy.cfg and starts the program on it; what it prints goes
  // to aDir/haproxy.txt.
  THaproxy(const std::string& aProgram, const TempDir& aDir, const std::string& aConfig);
  ~THaproxy();
  THaproxy(const THaproxy&) = delete;
  THaproxy& operator=(const THaproxy&) = delete;

  bool Started() const { return FPid > 0; }
  // What the program printed so far.
  std::string Output() const;

 private:
  std::string FOutput;
  pid_t FPid = -1;
};

}  // namespace vlm::test
