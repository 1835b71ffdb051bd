// The end-to-end tests run once with the stores in SQLite files and once in PostgreSQL
// (VLM_TEST_BACKEND, tests/support/service_process.h). A run meant for PostgreSQL whose
// services kept their files would pass every other test: here the data shows where it is.
#include "tests/service/e2e/hardening_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

TEST(BackendTest, TheStoresKeepTheirDataWhereTheRunSays) {
  ServiceProcess service(LoopbackOnly());
  {
    auto admin = service.Client();
    LoginAs(admin);
    ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(HistoryJSON("where"))}), rpc::Value(""));
  }
  // Started again, the service finds what it kept.
  ASSERT_EQ(service.Stop(), 0);
  service.Start();
  auto admin = service.Client();
  LoginAs(admin);
  EXPECT_EQ(FromJSON<HistoryArray>(admin.Result(fn::GetHistory, {P::TimeOffSet(100000), P::TimeType(ETL_Days)}).Text())
                .Count(),
            1);
  ASSERT_EQ(service.Stop(), 0);

  std::vector<std::string> files;
  for (const auto& name : DatabaseFiles())
    if (std::filesystem::exists(service.DataFolder() / name)) files.push_back(name);
  if (TestsOnPostgreSql()) {
    EXPECT_TRUE(service.Database().starts_with("postgresql://")) << service.Database();
    EXPECT_EQ(files, std::vector<std::string>{});
  } else {
    EXPECT_EQ(service.Database(), "");
    EXPECT_EQ(files, DatabaseFiles());
  }
  EXPECT_EQ(QueryStore(service, "history.db", "SELECT count(*) FROM VLMHistory WHERE ProfileName = 'where'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vlm::test
