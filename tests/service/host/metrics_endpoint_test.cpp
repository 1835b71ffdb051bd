// Who may read /metrics: the address list and the bearer token.
#include "service/host/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vlm::host {
namespace {

// Checks access in two steps: ParseNetworks turns a list into networks or throws, and Check then
// judges a peer address and its authorization text. The address comes first, so a peer outside the
// list is Forbidden whatever token it brings, and only a listed one can be Unauthorized. IPv4
// addresses written in their IPv6-mapped form match as IPv4, in the list as well as in the peer.
TEST(MetricsAccessTest, AddressesAndNetworks) {
  struct Case {
    std::string list;
    std::string peer;
    bool allowed;
  };
  const Case cases[] = {
      {std::string(kDefaultMetricsAllowFrom), "127.0.0.1", true},
      {std::string(kDefaultMetricsAllowFrom), "127.200.3.4", true},
      {std::string(kDefaultMetricsAllowFrom), "::1", true},
      {std::string(kDefaultMetricsAllowFrom), "::ffff:127.0.0.1", true},
      {std::string(kDefaultMetricsAllowFrom), "192.0.2.1", false},
      {std::string(kDefaultMetricsAllowFrom), "::2", false},
      {"10.1.0.0/16", "10.1.255.7", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.0.0/16", "::ffff:10.1.0.9", true},
      {"10.1.2.128/25", "10.1.2.200", true},
      {"10.1.2.128/25", "10.1.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"::ffff:10.0.0.0/104", "10.99.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.1,  192.0.2.0/24\t::1", "192.0.2.99", true},
      {"", "127.0.0.1", false},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases) {
    TMetricsAccess access;
    access.allowFrom = ParseNetworks(c.list);
    // No token is set here, so the address alone decides and the empty authorization text does no
    // harm.
    const auto verdict = access.Check(c.peer, "");
    EXPECT_EQ(verdict == TMetricsAccess::Verdict::Allowed, c.allowed) << c.list << " / " << c.peer;
    if (!c.allowed) {
      EXPECT_EQ(verdict, TMetricsAccess::Verdict::Forbidden);
    }
  }
}

TEST(MetricsAccessTest, EntriesThatAreNoNetworkAreNamed) {
  for (const std::string entry : {"10.0.0.300", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "host.example",
                                  "::ffff:10.0.0.0/95", "10.0.0.0/8/8"}) {
    try {
      // The valid entry in front shows that the exception's text names only the entry that failed,
      // not the whole list.
      ParseNetworks("127.0.0.1, " + entry);
      ADD_FAILURE() << entry << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), entry);
    }
  }
}

TEST(MetricsAccessTest, TokenIsCheckedAfterTheAddress) {
  TMetricsAccess access;
  access.allowFrom = ParseNetworks("127.0.0.1");
  access.token = "t0ken";
  using enum TMetricsAccess::Verdict;
  EXPECT_EQ(access.Check("192.0.2.1", "Bearer t0ken"), Forbidden);
  EXPECT_EQ(access.Check("127.0.0.1", ""), Unauthorized);
  EXPECT_EQ(access.Check("127.0.0.1", "Bearer "), Unauthorized);
  EXPECT_EQ(access.Check("127.0.0.1", "Bearer t0ke"), Unauthorized);
  EXPECT_EQ(access.Check("127.0.0.1", "Bearer t0ken"), Allowed);
  // The scheme's case and the spaces around the token do not matter, but the token itself must
  // match in full.
  EXPECT_EQ(access.Check("127.0.0.1", "BEARER  t0ken "), Allowed);
}

}  // namespace
}  // namespace vlm::host
