// The wire protocol of the real service: status codes, malformed requests, the body
// limit, "$ping" and the session cookie.
#include "tests/support/service_process.h"

#include "model/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm::test {
namespace {

class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new ServiceProcess(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  static ServiceProcess* service;
};
ServiceProcess* ProtocolTest::service = nullptr;

TEST_F(ProtocolTest, VersionNeedsNoLoginAndSetsTheSessionCookie) {
  auto client = service->Client();
  auto reply = client.Call("Version");
  ASSERT_FALSE(reply.isError) << reply.error;
  EXPECT_EQ(reply.result.Text(), R"({"Item":{"Major":2,"Minor":19,"Release":1,"Build":1}})");
  const auto& answer = client.LastAnswer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  auto id = answer.SessionCookie();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(answer.Header("Set-Cookie").find("; Path=/; HttpOnly"), std::string::npos);
}

}  // namespace
}  // namespace vlm::test
