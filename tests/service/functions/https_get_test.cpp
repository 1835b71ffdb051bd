// The HTTPS client of the installer updates against a loopback server whose certificate
// comes from a certificate authority made by the test.
#include "service/functions/https_get.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/https_test_server.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using test::THttpsTestServer;
using test::TTestCA;

// The authority, both servers and the folder are made once and shared by the tests of this
// fixture, so an answer set by one test stays for the next. Tests that count hits need a path no
// other test requests from these servers, as "/a" is here.
class HttpsGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs that happen at the same time out of each other's folder. The
    // folder must exist before the certificates are written, as CAFile and OtherCAFile build their
    // paths from it.
    FFolder = new fs::path(fs::temp_directory_path() / ("vlm_httpsget_" + std::to_string(::getpid())));
    fs::create_directories(*FFolder);
    FCA = new TTestCA();
    FCA->WriteCertificate(CAFile());
    // Only the certificate of this second authority is needed, so the authority itself is a
    // temporary. It signs neither server, so trusting its file alone must make the check fail.
    TTestCA("Some Other CA").WriteCertificate(OtherCAFile());
    FServer = new THttpsTestServer(FCA->Issue("DNS:localhost,IP:127.0.0.1"));
    // Signed by the same authority as FServer, so a client that trusts CAFile can object only to
    // the name or address, not to the issuer.
    FMisnamed = new THttpsTestServer(FCA->Issue("DNS:updates.example.org"));
  }
  static void TearDownTestSuite() {
    // The servers go before the authority that issued their certificates, and the folder is
    // removed while its path still exists.
    delete FMisnamed;
    delete FServer;
    delete FCA;
    fs::remove_all(*FFolder);
    delete FFolder;
  }
  static std::string CAFile() { return (*FFolder / "ca.pem").string(); }
  static std::string OtherCAFile() { return (*FFolder / "other-ca.pem").string(); }
  // The default argument is evaluated at each call, so it reads FFolder only after the suite has
  // been set up.
  static THttpsGetOptions Trusting(std::string aCAFile = CAFile()) {
    THttpsGetOptions options;
    options.CAFile = std::move(aCAFile);
    return options;
  }
  // Catches std::runtime_error alone, so a failure of another type escapes and fails the test. A
  // request that succeeds gives a fixed text, which then shows up in the comparison.
  static std::string FailureOf(const std::string& aURL, const THttpsGetOptions& aOptions) {
    try {
      HttpsGetText(aURL, aOptions);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }

  static inline fs::path* FFolder = nullptr;
  static inline TTestCA* FCA = nullptr;
  static inline THttpsTestServer* FServer = nullptr;
  static inline THttpsTestServer* FMisnamed = nullptr;
};

TEST_F(HttpsGet, FetchesFromATrustedServerByNameAndByAddress) {
  FServer->Set("/velmora/v.txt?x=1", {200, "Version=1.0.0.0\r\n"});
  EXPECT_EQ(HttpsGetText(FServer->URL("localhost", "/velmora/v.txt?x=1"), Trusting()), "Version=1.0.0.0\r\n");
  EXPECT_EQ(HttpsGetText(FServer->URL("127.0.0.1", "/velmora/v.txt?x=1#part"), Trusting()), "Version=1.0.0.0\r\n");
  FServer->Set("/empty", {204, ""});
  EXPECT_EQ(HttpsGetText(FServer->URL("localhost", "/empty"), Trusting()), "");
}

TEST_F(HttpsGet, RefusesServersItCannotVerify) {
  FServer->Set("/a", {200, "secret"});
  FMisnamed->Set("/a", {200, "secret"});
  struct Case {
    const char* what;
    std::string url;
    std::string caFile;
    std::string expected;
  } cases[] = {
      {"certificate from an authority not trusted", FServer->URL("localhost", "/a"), OtherCAFile(),
       "certificate verify failed ("},
      {"certificate for another name", FMisnamed->URL("localhost", "/a"), CAFile(),
       "certificate verify failed (hostname mismatch)"},
      {"certificate without the address", FMisnamed->URL("127.0.0.1", "/a"), CAFile(),
       "certificate verify failed (IP address mismatch)"},
      {"self-made certificate not in the system's store", FServer->URL("localhost", "/a"), "",
       "certificate verify failed ("},
      {"authority file missing", FServer->URL("localhost", "/a"), (*FFolder / "none.pem").string(),
       "Cannot load the trusted certificate authorities from "},
  };
  for (const Case& c : cases) {
    // Looks for a part of the message only, as the rest can vary, such as the reason in brackets
    // or the path of the file.
    EXPECT_NE(FailureOf(c.url, Trusting(c.caFile)).find(c.expected), std::string::npos)
        << c.what << ": " << FailureOf(c.url, Trusting(c.caFile));
  }
  EXPECT_EQ(FServer->Hits("/a"), 0);  // nothing was asked of an unverified server
  EXPECT_EQ(FMisnamed->Hits("/a"), 0);
}

TEST_F(HttpsGet, ReportsStatusErrorsLimitsTimeoutsAndCancellation) {
  FServer->Set("/big", {200, std::string(1000, 'x')});
  FServer->Set("/slow", {200, "late", std::chrono::seconds(20)});
  FServer->Set("/gone", {410, ""});
  // No answer was set for this path, so the server reports 404. The failure text is the status
  // line as a whole.
  EXPECT_EQ(FailureOf(FServer->URL("localhost", "/missing"), Trusting()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(FailureOf(FServer->URL("localhost", "/gone"), Trusting()), "HTTP/1.1 410 Gone");

  auto limited = Trusting();
  // The body has 1000 bytes, so the limit is tried on both sides: 999 refuses it and 1000, an
  // exact fit, lets it through.
  limited.MaxBytes = 999;
  EXPECT_EQ(FailureOf(FServer->URL("localhost", "/big"), limited), "The answer is larger than 999 bytes");
  limited.MaxBytes = 1000;
  EXPECT_EQ(HttpsGetText(FServer->URL("localhost", "/big"), limited).size(), 1000u);

  auto hurried = Trusting();
  // The server holds its answer back for 20 seconds, so the client's own limit of 200 ms has to
  // end the wait. The message names the limit that was set.
  hurried.Timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(FailureOf(FServer->URL("localhost", "/slow"), hurried), "No complete answer within 200 ms");

  // The flag is already set when the request starts, so this covers a request cancelled from the
  // outset. The options hold only its address, so the flag must outlive the call.
  std::atomic<bool> cancel{true};
  auto cancelled = Trusting();
  cancelled.Cancel = &cancel;
  EXPECT_EQ(FailureOf(FServer->URL("localhost", "/slow"), cancelled), "The request was cancelled");

  // A port nobody listens on (the server's port once it is gone).
  std::string closed;
  {
    THttpsTestServer gone(FCA->Issue("DNS:localhost"));
    closed = gone.URL("127.0.0.1", "/a");
  }
  EXPECT_NE(FailureOf(closed, Trusting()).find("Cannot connect to 127.0.0.1:"), std::string::npos);
}

TEST_F(HttpsGet, WritesTheBodyToAFileAndFailsOnAFolderItCannotWrite) {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes and the second adds one every 1000, so blocks that are
  // lost or swapped change the content: byte 0 is 0, but byte 1024 is 7168 + 1, which is 1 once
  // cut to a char.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + i / 1000);
  FServer->Set("/setup.exe", {200, body});
  const fs::path file = *FFolder / "download.$$$";
  auto options = Trusting();
  // The limit equals the size of the body, so the largest download allowed must still be written
  // in full.
  options.MaxBytes = body.size();
  HttpsGetToFile(FServer->URL("localhost", "/setup.exe"), file, options);
  // Binary mode keeps line ends and other control bytes as they are, which the byte-by-byte
  // comparison needs.
  std::ifstream in(file, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), body);

  try {
    // Address and options are those that just worked, so only the missing folder can make this
    // call fail.
    HttpsGetToFile(FServer->URL("localhost", "/setup.exe"), *FFolder / "no-such-folder" / "x", options);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot create "), std::string::npos) << e.what();
  }
}

// The accepted addresses show what is filled in or removed: port 443 when none is given, "/"
// before a bare query, the brackets around an IPv6 address and the fragment. The scheme may be in
// capitals, and the host keeps its letter case.
TEST(HttpsAddress, SplitsHttpsAddressesAndRefusesOthers) {
  struct Good {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  } good[] = {
      {"https://updates.example.org/velmora/v.txt", "updates.example.org", "443", "/velmora/v.txt"},
      {"HTTPS://Example.org:8443", "Example.org", "8443", "/"},
      {"https://example.org?q=1", "example.org", "443", "/?q=1"},
      {"https://[::1]:9/a#frag", "::1", "9", "/a"},
      {"https://127.0.0.1:65535/x?y", "127.0.0.1", "65535", "/x?y"},
  };
  for (const Good& g : good) {
    const THttpsAddress a = ParseHttpsAddress(g.url);
    EXPECT_EQ(a.Host, g.host) << g.url;
    EXPECT_EQ(a.Port, g.port) << g.url;
    EXPECT_EQ(a.Target, g.target) << g.url;
  }
  // Ports 0 and 65536 lie just outside the range. A space or a line break in the target is refused
  // as well, since it would break up the request line it is put into.
  for (const char* bad :
       {"http://example.org/a", "ftp://x", "https://", "https://:443/", "https://a:0/", "https://a:65536/",
        "https://a:8x/", "https://user@a/", "https://[::1/", "https://a/b c", "https://a/\r\nX: y", "example.org"}) {
    EXPECT_THROW(ParseHttpsAddress(bad), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace vlm
