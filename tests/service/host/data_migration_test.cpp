// The messages of a migration quote what libpq and the stores say, which may echo parts
// of the connection string: its password never gets through.
#include "service/host/data_migration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm::host {
namespace {

TEST(WithoutPasswordTest, HidesThePasswordOfTheUserPartAndOfTheParameters) {
  struct TCase {
    std::string uri;
    std::string text;
    std::string expected;
  };
  const std::vector<TCase> cases = {
      {"postgresql://vlm:pw1@db/vlm", "invalid token \"pw1\" near pw1@db", "invalid token \"***\" near ***@db"},
      {"postgres://vlm:a:b@db:5432/vlm?sslmode=require", "bad a:b", "bad ***"},
      {"postgresql://vlm@db/vlm?sslmode=require&password=pw2", "option password=pw2", "option password=***"},
      {"postgresql://vlm@db/vlm?Password=pw3", "pw3", "***"},
      {"postgresql://vlm@db/vlm", "nothing to hide: vlm@db", "nothing to hide: vlm@db"},
      {"postgresql://vlm:@db/vlm", "an empty password hides nothing", "an empty password hides nothing"},
  };
  for (const TCase& c : cases) EXPECT_EQ(WithoutPassword(c.text, c.uri), c.expected) << c.uri;
}

}  // namespace
}  // namespace vlm::host
