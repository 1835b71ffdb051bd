// GET /metrics of the real service: the counters follow known calls, reading opens no
// session and writes no trace line, the access rules refuse strangers, and the
// exposition passes promtool's check.
#include "tests/service/e2e/hardening_support.h"
#include "tests/support/raw_connection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vlm::test {
namespace {

// One answer of the service, split up by Get. The status stays 0 when no complete header arrived,
// so a lost answer fails the caller's status check instead of passing as a real code.
struct Scrape {
  unsigned status = 0;
  std::string head;  // status line and header lines
  std::string body;
  // The value of a sample as written ("vlm_calls_total{function=\"Login\",outcome=\"success\"}"); 0 when absent.
  double operator[](const std::string& sample) const {
    // The name must match from the start of the line and be followed by a space, so a longer name
    // with the same beginning is passed over. For "vlm_logins_total 3" the name has 16 characters
    // and the number is read from position 17.
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);)
      if (line.size() > sample.size() && line.starts_with(sample) && line[sample.size()] == ' ')
        return std::stod(line.substr(sample.size() + 1));
    // Absent counts as 0, so a labelled counter that first appears with the calls under test still
    // yields its full growth.
    return 0;
  }
};

// Each call opens a connection of its own and writes the request by hand, so no cookie or session
// of an earlier read can go along.
Scrape Get(std::uint16_t port, const std::string& authorization = {}, const std::string& method = "GET") {
  RawConnection connection(port);
  std::string request = method + " /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // An empty authorization leaves the header out altogether, which is a different case from
  // sending a wrong one.
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "Content-Length: 0\r\n\r\n";
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and do not compile in
  // a function that returns a Scrape.
  EXPECT_TRUE(connection.Send(request));
  EXPECT_TRUE(connection.WaitForAnswers(1)) << connection.Received();
  const std::string& bytes = connection.Received();
  Scrape scrape;
  const auto end = bytes.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long with the code at offset 9, so a shorter answer has no
  // three digits to read.
  if (end == std::string::npos || bytes.size() < 12) return scrape;
  scrape.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
  scrape.head = bytes.substr(0, end);
  scrape.body = bytes.substr(end + 4);
  return scrape;
}

// The lookup compares text, so the order of the labels and the quoting must be exactly those of
// the exposition.
std::string Calls(const std::string& function, const std::string& outcome) {
  return "vlm_calls_total{function=\"" + function + "\",outcome=\"" + outcome + "\"}";
}

TEST(MetricsTest, CountersFollowKnownCalls) {
  // Two failures reach the lockout limit but stay well below the ten of the delay.
  ServiceProcess service(LoopbackOnly(
      {.settings = {
           {"LoginFailuresBeforeLockout", "2"}, {"LoginFailuresBeforeDelay", "10"}, {"TestLoginDelayMSecs", "1"}}}));
  // The baseline: counters are compared as differences, so whatever the start itself counted does
  // not matter.
  const Scrape before = Get(service.Port());
  ASSERT_EQ(before.status, 200u) << before.head << before.body;
  EXPECT_NE(before.head.find("text/plain; version=0.0.4"), std::string::npos) << before.head;

  RpcClient admin = service.Client();
  LoginAs(admin);
  admin.Result("AddHistory", {{"Details", HistoryJSON("Nightly")}});
  admin.Result("AddHistory", {{"Details", HistoryJSON("Nightly", "PC-2")}});
  admin.Error("NoSuchFunction");
  RpcClient stranger = service.Client();
  // This client never logged in, so the call is expected under "refused", not under "error".
  stranger.Error("GetUsers");
  for (int i = 0; i < 2; ++i)  // the second failure locks "mallory" out from this address
    stranger.Result("Login", {{"Username", "mallory"}, {"Password", "guess"}});

  const Scrape after = Get(service.Port());
  ASSERT_EQ(after.status, 200u);
  // Login counts 3 successes because the outcome is that of the call: the administrator's login
  // and both wrong guesses were answered normally. Whether the login itself worked shows in
  // vlm_logins_total (1) and vlm_failed_logins_total (2). A function name the service does not
  // know is counted under the label "unknown", not under the name sent.
  const std::map<std::string, double> expectedGrowth = {
      {Calls("Login", "success"), 3},
      {Calls("AddHistory", "success"), 2},
      {Calls("GetUsers", "refused"), 1},
      {Calls("unknown", "error"), 1},
      {"vlm_call_duration_seconds_count{function=\"AddHistory\"}", 2},
      {"vlm_call_duration_seconds_bucket{function=\"AddHistory\",le=\"+Inf\"}", 2},
      {"vlm_logins_total", 1},
      {"vlm_failed_logins_total", 2},
      {"vlm_login_lockouts_total", 1},
      {"vlm_history_rows_added_total", 2},
  };
  for (const auto& [sample, growth] : expectedGrowth) EXPECT_EQ(after[sample] - before[sample], growth) << sample;
  EXPECT_GT(after["vlm_debug_log_writes_total"], before["vlm_debug_log_writes_total"]);
  // Both clients are still in scope here, so at least their two sessions are open.
  EXPECT_GE(after["vlm_sessions_open"], 2);
  // The sizes of the database files; a PostgreSQL server keeps its files to itself.
  if (!TestsOnPostgreSql()) {
    EXPECT_GT(after["vlm_database_size_bytes{database=\"history.db\"}"], 0);
  }
  EXPECT_GT(after["process_resident_memory_bytes"], 0);
  EXPECT_GT(after["process_open_fds"], 0);
  // A Unix time in seconds; an uptime or a missing sample would be far too small.
  EXPECT_GT(after["process_start_time_seconds"], 1.6e9);
  EXPECT_EQ(after["vlm_build_info{version=\"" VLM_VERSION_TEXT "\"}"], 1);
}

TEST(MetricsTest, ReadingOpensNoSessionAndWritesNoTraceLine) {
  ServiceProcess service(LoopbackOnly());
  const Scrape first = Get(service.Port());
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.head.find("Set-Cookie"), std::string::npos) << first.head;
  EXPECT_EQ(first["vlm_sessions_open"], 0);
  // Background work (timers, the installer check) may write a line between two reads
  // now and then; reading the metrics writes one every time.
  bool quiet = false;
  // One equal pair is enough. If reading wrote a line, b would be above a in all five pairs, while
  // background lines disturb only some of them.
  for (int attempt = 0; attempt < 5 && !quiet; ++attempt) {
    const double a = Get(service.Port())["vlm_debug_log_writes_total"];
    const double b = Get(service.Port())["vlm_debug_log_writes_total"];
    quiet = a == b;
  }
  EXPECT_TRUE(quiet) << "every read of /metrics wrote to the debug log";
  EXPECT_EQ(Get(service.Port())["vlm_sessions_open"], 0);
}

TEST(MetricsTest, AccessRules) {
  TempDir dir;
  const auto tokenFile = dir / "metrics.token";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // service reads it. The line ends in a newline that the accepted header below does not have.
  std::ofstream(tokenFile) << "s3cret-token\n";
  {
    // The loopback address of the test lies in neither range. The block ends this service before
    // the next one starts.
    ServiceProcess service(LoopbackOnly({.settings = {{"MetricsAllowFrom", "10.9.8.0/24, 2001:db8::/32"}}}));
    EXPECT_EQ(Get(service.Port()).status, 403u);
  }
  ServiceProcess service(LoopbackOnly({.settings = {{"MetricsTokenFile", tokenFile.string()}}}));
  struct Case {
    std::string authorization;
    std::string method;
    unsigned status;
  };
  // The longer token begins with the right one, which a prefix comparison would let through. The
  // lower-case "bearer" must pass, as scheme names ignore case. The POST carries the right token,
  // so its 405 comes from the method and not from the access rule.
  const Case cases[] = {
      {"", "GET", 401},
      {"Bearer wrong", "GET", 401},
      {"Bearer s3cret-token-and-more", "GET", 401},
      {"Basic s3cret-token", "GET", 401},
      {"Bearer s3cret-token", "GET", 200},
      {"bearer s3cret-token", "GET", 200},
      {"Bearer s3cret-token", "POST", 405},
  };
  for (const auto& c : cases) {
    const Scrape scrape = Get(service.Port(), c.authorization, c.method);
    EXPECT_EQ(scrape.status, c.status) << c.method << " " << c.authorization;
    if (c.status == 401) {
      EXPECT_NE(scrape.head.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
  }
}

TEST(MetricsTest, AnUnusableSettingFailsTheStart) {
  // The first entry is valid and the second has an octet above 255, so one bad entry must fail the
  // whole setting. With start off, the test launches the service itself and can wait for its exit.
  ServiceProcess service(LoopbackOnly({.settings = {{"MetricsAllowFrom", "127.0.0.1, 10.0.0.300/8"}}, .start = false}));
  service.Launch();
  // The result is an optional, and an empty one differs from 1, so a service that keeps running
  // fails here too.
  EXPECT_EQ(service.WaitForExit(kTestPatience), 1);
  EXPECT_NE(service.Output().find("MetricsAllowFrom"), std::string::npos) << service.Output();
  EXPECT_NE(service.Output().find("10.0.0.300/8"), std::string::npos) << service.Output();
}

TEST(MetricsTest, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the exposition was not checked";
  ServiceProcess service(LoopbackOnly());
  RpcClient admin = service.Client();
  LoginAs(admin);
  // A call beforehand gives promtool labelled counters and a filled histogram to check.
  admin.Result("AddHistory", {{"Details", HistoryJSON("Nightly")}});
  const Scrape scrape = Get(service.Port());
  ASSERT_EQ(scrape.status, 200u);
  const auto file = service.Folder() / "metrics.txt";
  std::ofstream(file) << scrape.body;
  const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // The output was read to its end first, so promtool could not be cut off while writing. pclose
  // returns the wait status, which is 0 only for a normal exit with code 0.
  EXPECT_EQ(::pclose(pipe), 0) << output << "\n" << scrape.body;
}

}  // namespace
}  // namespace vlm::test
