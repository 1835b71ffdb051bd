// The IP-address and host-name access lists on each back end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/errors.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Each TEST_P below runs against the storage that the base fixture prepares, and opens the stores
// it needs itself. Tests can therefore reopen a store on the same storage to imitate another start
// of the service.
class AccessListsTest : public test::TBackendStoreTest {
 protected:
  template <class TStore>
  std::unique_ptr<TStore> Open() {
    auto store = std::make_unique<TStore>();
    // Connect reports failure as text, and empty means success. This is an EXPECT because the
    // fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(store->Connect(true), "");
    return store;
  }

  // Drops a store's table behind its back: on SQLite through a connection of its own,
  // on PostgreSQL (where the table is not in a file) through the store's.
  void DropTable(TDBBase& aStore, const char* aTable) {
    // A table name cannot be bound as a statement parameter, so it is joined into the text.
    const std::string sql = std::string("DROP TABLE ") + aTable + ";";
    if (OnPostgreSql()) {
      aStore.Execute(sql, {}, false);
      return;
    }
    sqlite3* db = nullptr;
    // A failed ASSERT here leaves this helper only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(File(aStore.FileName()).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    // The message is allocated by SQLite and must be released with its own function, after the
    // check above has read it. Freeing null does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
  }
};

VLM_ON_BOTH_BACKENDS(AccessListsTest);

using Patterns = std::vector<std::pair<std::string, bool>>;
using Cases = std::vector<std::pair<std::string, bool>>;

// One access list and the answers expected from it. The name goes into the failure messages, since
// many tables share one test body.
struct DecisionTable {
  const char* name;
  Patterns patterns;  // pattern, allowed
  Cases cases;        // text, admitted
};

TEST_P(AccessListsTest, NewFilesHoldTheDefaultContent) {
  auto ips = Open<TDBIPAddresses>();
  auto hosts = Open<TDBHostnames>();
  // ASSERT rather than EXPECT, because the next line indexes the first element.
  ASSERT_EQ(ips->Get().Count(), 1);
  EXPECT_EQ(ips->Get()[0], (IPAddressStructRecord{"127.0.0.1", true}));
  EXPECT_EQ(hosts->Get().Count(), 0);

  // A second start on a list that is not empty adds nothing.
  ASSERT_EQ(ips->AddIP("10.", false), "");
  // The new store is opened before the assignment destroys the old one, so both are connected for
  // a moment. The count of 2 below is the default pattern plus "10.".
  ips = Open<TDBIPAddresses>();
  EXPECT_EQ(ips->Get().Count(), 2);

  // Deleting the last pattern leaves the list empty until the next start refills it.
  ips->DeleteIP("127.0.0.1");
  ips->DeleteIP("10.");
  EXPECT_EQ(ips->Get().Count(), 0);
  ips = Open<TDBIPAddresses>();
  ASSERT_EQ(ips->Get().Count(), 1);
  EXPECT_EQ(ips->Get()[0].IPAddress, "127.0.0.1");
}

TEST_P(AccessListsTest, IPDecisionTable) {
  const std::vector<DecisionTable> tables = {
      {"network with one denied host",
       {{"192.168.1.", true}, {"192.168.1.66", false}},
       {{"192.168.1.5", true}, {"192.168.1.66", false}, {"192.168.1.660", false}, {"10.0.0.1", false}, {"", true}}},
      {"prefix without final dot",
       {{"192.168.1.1", true}},
       {{"192.168.1.1", true}, {"192.168.1.10", true}, {"192.168.1.199", true}, {"192.168.1.2", false}}},
      {"everything but one network",
       {{"*", true}, {"10.", false}},
       {{"10.1.2.3", false}, {"192.168.0.1", true}, {"::1", true}}},
      {"deny only, no allow pattern", {{"10.", false}}, {{"10.1.2.3", false}, {"192.168.0.1", false}, {"", true}}},
      {"empty list", {}, {{"127.0.0.1", false}, {"", true}}},
      {"star is not special in the deny list", {{"1.", true}, {"*", false}}, {{"1.2.3.4", true}, {"2.2.2.2", false}}},
      {"letter case does not matter", {{"FE80::", true}}, {{"fe80::1", true}, {"FE80::2", true}, {"::1", false}}},
  };
  for (const auto& table : tables) {
    // Each table starts on new storage, otherwise patterns of the previous one would still take
    // part in the decision.
    UseFreshStorage(kIPAddressesFileName);
    auto ips = Open<TDBIPAddresses>();
    ips->DeleteIP("127.0.0.1");
    for (const auto& [pattern, allowed] : table.patterns) ASSERT_EQ(ips->AddIP(pattern, allowed), "") << table.name;
    for (const auto& [text, admitted] : table.cases)
      EXPECT_EQ(ips->IPCanAccess(text), admitted) << table.name << ": " << text;
  }
}

// Unlike the address list, this one admits everybody until it holds an allow pattern: with only
// "pc-" denied, "pc-12" still passes. Once there is an allow pattern, a name must match one and
// match no deny pattern, so "backup-pc77" falls to the denied "BACKUP-PC7". Case is ignored.
TEST_P(AccessListsTest, HostnameDecisionTable) {
  const std::vector<DecisionTable> tables = {
      {"empty list admits all", {}, {{"laptop", true}, {"PC-12", true}, {"", true}}},
      {"deny only admits all", {{"pc-", false}}, {{"pc-12", true}, {"laptop", true}}},
      {"allow only", {{"pc-", true}}, {{"PC-12", true}, {"laptop", false}, {"", true}}},
      {"allow with exception",
       {{"backup", true}, {"BACKUP-PC7", false}},
       {{"backup-pc1", true}, {"backup-pc7", false}, {"backup-pc77", false}, {"office", false}}},
      {"star with exception", {{"*", true}, {"bad", false}}, {{"BADHOST", false}, {"goodhost", true}}},
  };
  for (const auto& table : tables) {
    // No default entry has to be deleted here, as a new host-name list is empty.
    UseFreshStorage(kHostnamesFileName);
    auto hosts = Open<TDBHostnames>();
    for (const auto& [pattern, allowed] : table.patterns)
      ASSERT_EQ(hosts->AddHostname(pattern, allowed), "") << table.name;
    for (const auto& [text, admitted] : table.cases)
      EXPECT_EQ(hosts->HostnameCanAccess(text), admitted) << table.name << ": " << text;
  }
}

// The Add functions report a refusal through the returned text, not by an exception, and a refused
// pattern leaves the list unchanged.
TEST_P(AccessListsTest, AddRefusesBlankAndDuplicatePatterns) {
  auto ips = Open<TDBIPAddresses>();
  auto hosts = Open<TDBHostnames>();

  EXPECT_EQ(ips->AddIP("", true), "The IPAddress cannot be blank.");
  EXPECT_EQ(hosts->AddHostname("", false), "The Hostname cannot be blank.");
  EXPECT_EQ(ips->Get().Count(), 1);
  EXPECT_EQ(hosts->Get().Count(), 0);

  EXPECT_EQ(ips->AddIP("10.0.", true), "");
  // The pattern alone decides what is a duplicate: the opposite allowed flag does not make it a
  // new entry. To change the kind, the old pattern has to be deleted first.
  EXPECT_EQ(ips->AddIP("10.0.", false), "Duplicate IP address: 10.0.");
  EXPECT_EQ(hosts->AddHostname("Office-", true), "");
  // Host names are compared without regard to case, and the message quotes the new spelling, not
  // the stored one.
  EXPECT_EQ(hosts->AddHostname("OFFICE-", false), "Duplicate hostname: OFFICE-");

  // Patterns are stored as typed, without trimming; the first kind stays.
  EXPECT_EQ(hosts->AddHostname(" lab ", true), "");
  const HostnameArray list = hosts->Get();
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], (HostnameStructRecord{"Office-", true}));
  EXPECT_EQ(list[1], (HostnameStructRecord{" lab ", true}));

  // Deleting matches the pattern without regard to case; an unknown pattern is no error.
  hosts->DeleteHostname("office-");
  hosts->DeleteHostname("nothing-here");
  // What remains is " lab ", with its spaces.
  EXPECT_EQ(hosts->Get().Count(), 1);
}

// Shows how each kind of call treats a failed query: the access decisions return an answer, Get
// and Delete throw, and Add returns the failure as text.
TEST_P(AccessListsTest, UnreadableListDecidesWithWhatWasRead) {
  auto ips = Open<TDBIPAddresses>();
  auto hosts = Open<TDBHostnames>();
  // While readable, this pattern would refuse "home-pc". Its admission below therefore shows that
  // the stored list was not used.
  ASSERT_EQ(hosts->AddHostname("office-", true), "");
  // Dropped while the stores are connected, so the failure comes from the later queries and not
  // from Connect.
  DropTable(*ips, "VLMIPAddresses");
  DropTable(*hosts, "VLMHostnames");

  // Nothing read: the IP list refuses, the host-name list counts as one without allow
  // patterns and admits.
  EXPECT_FALSE(ips->IPCanAccess("127.0.0.1"));
  EXPECT_TRUE(hosts->HostnameCanAccess("home-pc"));
  EXPECT_THROW(ips->Get(), std::exception);
  EXPECT_THROW(hosts->DeleteHostname("office-"), std::exception);
  // rfind with position 0 is a prefix test; the text after "Error: " is left open.
  EXPECT_EQ(ips->AddIP("10.", true).rfind("Error: ", 0), 0u);
}

TEST_P(AccessListsTest, FacadeReachesTheSingleInstance) {
  // The starting text proves that the first DBConnect really clears the variable on success.
  std::string error = "not called";
  DBIPAddresses::DBConnect(error);
  EXPECT_EQ(error, "");
  DBHostnames::DBConnect(error);
  EXPECT_EQ(error, "");

  EXPECT_EQ(TDBIPAddresses2::AddIP("192.168.", true), "");
  EXPECT_TRUE(TDBIPAddresses2::IPCanAccess("192.168.4.4"));
  EXPECT_EQ(TDBIPAddresses2::Get().Count(), 2);
  EXPECT_EQ(TDBHostnames2::AddHostname("lab", true), "");
  // "lab" is the sole allow pattern, so "home" is refused. Deleting it, in another letter case,
  // empties the list and "home" is admitted again.
  EXPECT_FALSE(TDBHostnames2::HostnameCanAccess("home"));
  TDBHostnames2::DeleteHostname("LAB");
  EXPECT_TRUE(TDBHostnames2::HostnameCanAccess("home"));

  DBIPAddresses::DBDisconnect();
  DBHostnames::DBDisconnect();
  // After disconnecting, even the access decision throws, whereas a connected store whose table
  // cannot be read still answers.
  EXPECT_THROW(TDBIPAddresses2::Get(), std::runtime_error);
  EXPECT_THROW(TDBHostnames2::HostnameCanAccess("x"), std::runtime_error);
}

// A plain TEST, as the lookup is called without connecting any store.
TEST(AccessListsLookupTest, ReverseLookup) {
  // Texts that are not addresses, and the empty text, have no name.
  for (const char* text : {"", "not-an-address", "300.1.1.1", "127.0.0.1; rm -rf /"})
    EXPECT_EQ(TDBHostnames2::IPToHostname(text), "") << text;
  // The loopback address is named by every usual hosts file; the answer must equal the
  // system's own.
  char host[NI_MAXHOST];
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NI_NAMEREQD makes the call fail when the address has no name, instead of returning the numeric
  // form. The expected result is then the empty text.
  const bool named =
      getnameinfo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
  EXPECT_EQ(TDBHostnames2::IPToHostname("127.0.0.1"), named ? std::string(host) : std::string());

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  // The buffer is reused and may still hold the IPv4 name, so it is read only when this call
  // succeeded.
  const bool named6 =
      getnameinfo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
  EXPECT_EQ(TDBHostnames2::IPToHostname("::1"), named6 ? std::string(host) : std::string());
}

}  // namespace
}  // namespace vlm
