// The real service against the declared functions: every declared function is there,
// answers the kind of value it declares, and is guarded by the access it declares.
#include "tests/support/service_process.h"

#include "model/errors.h"
#include "model/json.h"
#include "model/wire_contract.h"
#include "model/wrappers.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

// A harmless value of each parameter's declared type. The login functions get the
// administrator's credentials, so that no failed login is counted; the others name a
// user who does not exist.
rpc::Record SampleParams(const wire::Function& aFunction) {
  rpc::Record params;
  for (const wire::Param& param : aFunction.params) {
    rpc::Value value;
    switch (param.type) {
      case wire::ParamType::Text:
        if (param == wire::Param(P::Username))
          value = aFunction.access == wire::Access::NoLogin ? "admin" : "nobody";
        else
          value = "";
        break;
      case wire::ParamType::Integer:
      case wire::ParamType::LargeInt:
        value = 1;
        break;
      case wire::ParamType::Boolean:
        value = false;
        break;
      case wire::ParamType::Bytes:
        value = rpc::Value::FromBytes({});
        break;
      case wire::ParamType::Instant:
        value = 0;
        break;
    }
    params.emplace_back(param.name, std::move(value));
  }
  return params;
}

std::string NotFound(std::string_view aName) { return "Function \"" + std::string(aName) + "\" not found"; }

TEST(WireContractTest, EveryDeclaredFunctionAnswersTheKindItDeclares) {
  ServiceProcess service;
  auto admin = service.Client();
  ASSERT_TRUE(
      FromJSON<LoginResult>(admin.Result(fn::Login, {P::Username("admin"), P::Password("")}).Text()).Item.Success);
  int answered = 0;
  for (const wire::Function& function : wire::kFunctions) {
    // These end the session or the service the test runs on.
    if (function.name == fn::Logout.name || function.name == fn::RestartService.name) continue;
    SCOPED_TRACE(std::string(function.name));
    const rpc::Reply reply = admin.Call(function, SampleParams(function));
    if (reply.isError) {
      EXPECT_NE(reply.error, NotFound(function.name));
      EXPECT_NE(reply.error, kNotLoggedInMessage);
      continue;
    }
    ++answered;
    EXPECT_EQ(rpc::TypeName(reply.result), rpc::TypeName(wire::WireKind(function.result)));
    if (function.result == wire::ResultKind::JsonText && reply.result.kind() == rpc::Kind::Text) {
      EXPECT_TRUE(reply.result.Text().starts_with('{')) << reply.result.Text();
    }
  }
  // Most functions answer these samples; a refusal of all of them would prove nothing.
  EXPECT_GE(answered, static_cast<int>(wire::kFunctions.size()) * 2 / 3);
  EXPECT_EQ(admin.Result(fn::Logout), rpc::Value(true));
}

TEST(WireContractTest, EveryFunctionIsGuardedByItsDeclaredAccess) {
  ServiceProcess service;
  auto admin = service.Client();
  ASSERT_TRUE(
      FromJSON<LoginResult>(admin.Result(fn::Login, {P::Username("admin"), P::Password("")}).Text()).Item.Success);
  UserStruct plain;
  plain.Item.Username = "plain";
  plain.Item.ClearPassword = "pw-plain";
  plain.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(ToJSON(plain))}).Text(), "");

  auto anonymous = service.Client();
  auto user = service.Client();
  ASSERT_TRUE(FromJSON<LoginResult>(user.Result(fn::Login, {P::Username("plain"), P::Password("pw-plain")}).Text())
                  .Item.Success);
  for (const wire::Function& function : wire::kFunctions) {
    SCOPED_TRACE(std::string(function.name));
    if (function.access == wire::Access::NoLogin) {
      // A fresh caller each: the login functions log it in.
      const rpc::Reply reply = service.Client().Call(function, SampleParams(function));
      EXPECT_FALSE(reply.isError && reply.error == kNotLoggedInMessage);
      continue;
    }
    EXPECT_EQ(anonymous.Error(function), kNotLoggedInMessage);
    // Administrators only: AuthorizationTest.AdminOnlyFunctionsNeedTheRoleAdminExactly.
    if (function.access != wire::Access::LoggedIn) continue;
    const rpc::Reply reply = user.Call(function, SampleParams(function));
    EXPECT_FALSE(reply.isError && (reply.error.starts_with("You must") || reply.error == NotFound(function.name)))
        << reply.error;
  }
}

}  // namespace
}  // namespace vlm::test
