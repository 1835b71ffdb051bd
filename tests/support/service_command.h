// One run of the real VLMService program for a command that works beside the service
// (RESTORE, MIGRATE), with the settings file of a test's service.
#pragma once

#include "tests/support/service_process.h"

#include <string>
#include <vector>

namespace vlm::test {

struct ProgramRun {
  int Status = -1;
  std::string Output;  // standard output and error together
};

// Runs the program with aArgs and the settings file of aService; its exit status (-1
// when it did not exit) and what it printed.
ProgramRun RunServiceCommand(const ServiceProcess& aService, const std::vector<std::string>& aArgs);

}  // namespace vlm::test
