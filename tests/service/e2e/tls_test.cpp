// TLS on the service's port: plain and encrypted callers side by side, the self-signed
// certificate made once and kept, a configured certificate used instead, and
// configurations that cannot work refused at the start with the reason.
#include "tests/support/https_test_server.h"
#include "tests/support/service_process.h"

#include "model/rpc_value.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace vlm::test {
namespace {

namespace fn = wire::fn;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

// Hashes the certificate's DER form with SHA-256 and writes the 32 bytes as upper-case hex pairs
// joined by colons, 95 characters in all; bytes 0x0A and 0xFF come out as "0A:FF". The tests
// compare this text literally with the status page, the output and the debug log, so case and
// separator have to match theirs.
std::string Fingerprint(X509* aCert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  X509_digest(aCert, EVP_sha256(), digest.data(), &size);
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return text;
}

// Reads the first certificate in the text and ignores a key that follows it. Text that holds no
// certificate gives an empty string instead of an error.
std::string FingerprintOfPem(const std::string& aPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(aPem.data(), static_cast<int>(aPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  return cert ? Fingerprint(cert.get()) : std::string();
}

// A file that is missing or cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& aFile) {
  std::ifstream in(aFile);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One TLS connection to the service on 127.0.0.1 that sends requests one after another
// on the same connection, and knows the certificate the service showed.
class TlsClient {
 public:
  // Connects and completes the handshake before it returns. These calls throw on failure, so a
  // certificate that the context's verification rejects surfaces here as an exception, before any
  // request is sent.
  explicit TlsClient(std::uint16_t aPort, ssl::context& aContext) : FStream(FIo, aContext) {
    beast::get_lowest_layer(FStream).expires_after(20s);
    beast::get_lowest_layer(FStream).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), aPort));
    FStream.handshake(ssl::stream_base::client);
    // The get1 call hands over a reference of its own, which the unique_ptr has to free.
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(FStream.native_handle()), X509_free);
    if (peer) FFingerprint = Fingerprint(peer.get());
  }

  // Blocks until the whole response is read, so requests on one connection follow each other
  // strictly. A failed write or read throws.
  http::response<http::string_body> Request(http::verb aVerb, const std::string& aTarget,
                                            const std::string& aBody = {}) {
    // 11 means HTTP/1.1, where a connection stays open by default; that lets the same client send
    // a further request.
    http::request<http::string_body> request{aVerb, aTarget, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!aBody.empty()) request.set(http::field::content_type, "application/json");
    request.body() = aBody;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    beast::get_lowest_layer(FStream).expires_after(20s);
    http::write(FStream, request);
    http::response<http::string_body> response;
    // The buffer is a member because a read may take in more bytes than one response needs; what
    // is left over belongs to the next one.
    http::read(FStream, FBuffer, response);
    return response;
  }

  const std::string& PeerFingerprint() const { return FFingerprint; }

 private:
  // Declared before the stream, which is built on it and has to be destroyed first. Nothing runs
  // this context, since every operation here is synchronous.
  asio::io_context FIo;
  beast::ssl_stream<beast::tcp_stream> FStream;
  beast::flat_buffer FBuffer;
  std::string FFingerprint;
};

// A client context that takes any certificate: the test compares the fingerprint.
ssl::context AnyCertificate() {
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  return context;
}

// Takes the fingerprint out of the status page. The pattern wants one hex pair and 31 more with a
// colon before each, 32 bytes exactly; group 1 is the whole text, group 2 merely its last repeated
// pair. A page without such a line gives an empty string.
std::string StatusFingerprint(const std::string& aPage) {
  std::smatch match;
  static const std::regex line("TLS Certificate SHA-256 = ([0-9A-F]{2}(:[0-9A-F]{2}){31})<br>");
  return std::regex_search(aPage, match, line) ? match[1].str() : std::string();
}

// Keeps the permission bits alone: a regular file's 0100600 becomes 0600. A file that cannot be
// examined gives 0, so a missing key never passes for 0600.
unsigned Mode(const std::filesystem::path& aFile) {
  struct stat st {};
  return ::stat(aFile.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(TlsTest, PlainAndTlsCallersShareThePortAndTheFingerprintIsShown) {
  ServiceProcess service;
  const std::string onDisk = FingerprintOfPem(ReadFile(service.DataFolder() / "tls-certificate.pem"));
  // Both helpers answer failure with an empty string, so without this check an unreadable file and
  // a page lacking the line would compare equal below.
  ASSERT_FALSE(onDisk.empty());

  auto context = AnyCertificate();
  TlsClient tls(service.Port(), context);
  EXPECT_EQ(tls.PeerFingerprint(), onDisk);
  auto answer = tls.Request(http::verb::post, "/rtc", rpc::EncodeRequest(fn::Version.name, {}));
  ASSERT_EQ(answer.result_int(), 200u);
  EXPECT_NE(answer.body().find("\"result\""), std::string::npos) << answer.body();
  const std::string cookie(answer[http::field::set_cookie]);
  // regex_match has to cover the entire header, so a missing, additional or reordered attribute
  // fails the test.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("VLMSession=[0-9a-f]{32}; Path=/; HttpOnly; Secure"))) << cookie;
  // The same TLS connection carries the next request.
  auto status = tls.Request(http::verb::get, "/status");
  EXPECT_EQ(status.result_int(), 200u);
  EXPECT_EQ(StatusFingerprint(status.body()), onDisk) << status.body();

  auto plain = service.Client();
  EXPECT_FALSE(plain.Call(fn::Version).isError);
  // Browsers do not send a Secure cookie back over plain HTTP, so a plain caller has to get it
  // without that attribute.
  EXPECT_EQ(plain.LastAnswer().Header("Set-Cookie").find("Secure"), std::string::npos);
  EXPECT_EQ(StatusFingerprint(plain.Request("GET", "/STATUS").body), onDisk);

  // The two messages differ in punctuation: a colon before the fingerprint in the output, a comma
  // in the debug log.
  EXPECT_NE(service.Output().find("TLS certificate SHA-256 fingerprint: " + onDisk), std::string::npos)
      << service.Output();
  EXPECT_NE(service.DebugLog().find("TLS certificate SHA-256 fingerprint, " + onDisk), std::string::npos);
}

TEST(TlsTest, SelfSignedCertificateIsMadeOnceAndKeptAcrossRestarts) {
  ServiceProcess service;
  const auto certificate = service.DataFolder() / "tls-certificate.pem";
  const auto key = service.DataFolder() / "tls-key.pem";
  EXPECT_EQ(Mode(key), 0600u);
  const std::string first = ReadFile(certificate);
  const std::string fingerprint = FingerprintOfPem(first);
  EXPECT_NE(service.DebugLog().find("created a self-signed TLS certificate"), std::string::npos);

  ASSERT_EQ(service.Stop(), 0);
  // A key someone made readable to others is narrowed again at the start.
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  // The same object starts again on the same data folder, so this start finds the files of the
  // first one.
  service.Start();
  // A newly made certificate would differ in its bytes. The handshake below then shows that the
  // kept file is also the one served.
  EXPECT_EQ(ReadFile(certificate), first);
  EXPECT_EQ(Mode(key), 0600u);
  auto context = AnyCertificate();
  EXPECT_EQ(TlsClient(service.Port(), context).PeerFingerprint(), fingerprint);
}

TEST(TlsTest, ConfiguredCertificateIsServedInsteadOfASelfSignedOne) {
  TempDir files;
  TTestCA ca;
  // The IP entry is what the verifying client further down matches against 127.0.0.1.
  const TPemPair pair = ca.Issue("DNS:localhost,IP:127.0.0.1");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // service reads it.
  std::ofstream(files / "server.pem") << pair.Certificate;
  std::ofstream(files / "server.key") << pair.Key;
  ca.WriteCertificate((files / "ca.pem").string());

  ServiceProcess service({.settings = {{"TLSCertificateFile", (files / "server.pem").string()},
                                       {"TLSKeyFile", (files / "server.key").string()}}});
  EXPECT_FALSE(std::filesystem::exists(service.DataFolder() / "tls-certificate.pem"));
  EXPECT_FALSE(std::filesystem::exists(service.DataFolder() / "tls-key.pem"));

  // A client that trusts the authority and checks the address verifies the service.
  ssl::context verifying(ssl::context::tls_client);
  verifying.load_verify_file((files / "ca.pem").string());
  verifying.set_verify_mode(ssl::verify_peer);
  // verify_peer alone would accept any certificate of this authority; the callback also demands
  // that it names the address.
  verifying.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  TlsClient tls(service.Port(), verifying);
  EXPECT_EQ(tls.PeerFingerprint(), FingerprintOfPem(pair.Certificate));
  EXPECT_EQ(StatusFingerprint(tls.Request(http::verb::get, "/STATUS").body()), FingerprintOfPem(pair.Certificate));

  // One file holding both is enough.
  std::ofstream(files / "both.pem") << pair.Certificate << pair.Key;
  // With no TLSKeyFile set, the key is taken from the certificate file.
  ServiceProcess combined({.settings = {{"TLSCertificateFile", (files / "both.pem").string()}}});
  EXPECT_EQ(TlsClient(combined.Port(), verifying).PeerFingerprint(), FingerprintOfPem(pair.Certificate));
}

TEST(TlsTest, UnusableCertificateSettingsStopTheStartWithTheReason) {
  TempDir files;
  TTestCA ca;
  const TPemPair one = ca.Issue("IP:127.0.0.1");
  // Issued by the same authority for the same address, so the first case differs from a working
  // pair in nothing but the key.
  const TPemPair other = ca.Issue("IP:127.0.0.1");
  std::ofstream(files / "one.pem") << one.Certificate;
  std::ofstream(files / "other.key") << other.Key;
  std::ofstream(files / "garbage.pem") << "not a certificate\n";
  const std::string dir = files.Path().string();

  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string reason;
  };
  // In order: a key of another certificate, a missing file, a file without PEM, a certificate
  // alone with no key in it, and a key without a certificate. Each reason is a part of the
  // expected output, not all of it.
  const std::vector<Case> cases = {
      {{{"TLSCertificateFile", dir + "/one.pem"}, {"TLSKeyFile", dir + "/other.key"}},
       "The TLS key does not belong to the certificate in " + dir + "/one.pem"},
      {{{"TLSCertificateFile", dir + "/missing.pem"}, {"TLSKeyFile", dir + "/other.key"}}, dir + "/missing.pem"},
      {{{"TLSCertificateFile", dir + "/garbage.pem"}, {"TLSKeyFile", dir + "/other.key"}},
       "No PEM certificate in the TLS certificate file " + dir + "/garbage.pem"},
      {{{"TLSCertificateFile", dir + "/one.pem"}}, "No unencrypted PEM private key in the TLS key file"},
      {{{"TLSKeyFile", dir + "/other.key"}}, "TLSKeyFile is set but TLSCertificateFile is not"},
  };
  for (const Case& c : cases) {
    // Not started by the constructor, because this start is meant to fail; Launch and WaitForExit
    // let the test look at the exit status itself.
    ServiceProcess service({.settings = c.settings, .start = false});
    service.Launch();
    auto status = service.WaitForExit(kTestPatience);
    ASSERT_TRUE(status.has_value()) << service.Output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(service.Output().find("Service FAILED to start: Unable to use the TLS certificate: "), std::string::npos)
        << service.Output();
    EXPECT_NE(service.Output().find(c.reason), std::string::npos) << service.Output();
    // The reason also has to be stored in the settings, where it can still be read after the
    // process has ended.
    EXPECT_NE(service.SettingsValue("StartupMsg").find("Unable to use the TLS certificate"), std::string::npos);
  }
}

}  // namespace
}  // namespace vlm::test
