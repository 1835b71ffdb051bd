// What the server core's modules register at a start: exactly the declared functions, each
// once and with its declared access.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/service_settings.h"
#include "model/wire_contract.h"
#include "service/functions/lynx_installer.h"
#include "service/host/server_units.h"
#include "tests/service/functions/config_only_core.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

class CountingRegistry : public svc::FunctionRegistry {
 public:
  void Register(std::string name, svc::Access access, svc::Handler) override {
    if (!registered.emplace(name, access).second) twice.push_back(name);
  }
  std::map<std::string, svc::Access> registered;
  std::vector<std::string> twice;
};

class ServiceFunctions : public test::TStoreTest {};

TEST_F(ServiceFunctions, TheModulesRegisterExactlyTheDeclaredFunctions) {
  // The agents' module asks for installer updates at once: never of the real update server.
  SetSettingsFile(FFolder / "settings.ini");
  TServiceSettings::WriteText(kLYNXUpdateURLSetting, "https://127.0.0.1:1/none.txt");

  test::ConfigOnlyCore core;
  CountingRegistry registry;
  std::vector<std::unique_ptr<svc::FunctionModule>> modules;
  for (const auto& unit : host::ModulesToCreate()) {
    modules.push_back(unit.create(core));
    modules.back()->Init(registry);
  }
  modules.clear();

  std::map<std::string, svc::Access> declared;
  for (const wire::Function& function : wire::kFunctions) declared.emplace(function.name, function.access);
  EXPECT_EQ(registry.registered, declared);
  EXPECT_TRUE(registry.twice.empty()) << registry.twice.front();
}

}  // namespace
}  // namespace vlm
