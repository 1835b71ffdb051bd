// A server core that only hands out an empty configuration, for tests that make
// function modules without a running server; the modules under test do not use the rest.
#pragma once

#include "service/functions/function_table.h"

#include <stdexcept>
#include <string>

namespace vlm::test {

class ConfigOnlyCore : public svc::IServerCore {
 public:
  ConfigStructRecord ServiceConfig(bool) override { return {}; }
  bool SetServiceConfig(const ConfigStructRecord&) override { return false; }
  bool IsLoggedIn(const svc::CallContext&, bool) override { return false; }
  TDBSessions& Sessions() override { throw std::logic_error("no sessions here"); }
  std::string RestartFromCall(const svc::CallContext&) override { return {}; }
};

}  // namespace vlm::test
