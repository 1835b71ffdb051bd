// A certificate authority made on the spot and a small HTTPS server on the loopback
// interface, for the tests of update downloads and of TLS connections.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {

// A key and its certificate in PEM form.
struct TPemPair {
  std::string Certificate;
  std::string Key;
};

// A certificate authority with an EC key, able to issue server certificates.
class TTestCA {
 public:
  // The authority signs itself: with no issuer given, NewCert repeats the subject as issuer, and
  // Sign uses the key the certificate carries. The extensions must go in before Sign, because the
  // signature covers them.
  explicit TTestCA(const std::string& aName = "VLM Test CA") : FKey(NewKey()) {
    FCert = NewCert(aName, FKey.get(), nullptr);
    AddExtension(FCert.get(), FCert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(FCert.get(), FCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the certificate's public key, so NewCert has to set the
    // key first.
    AddExtension(FCert.get(), FCert.get(), NID_subject_key_identifier, "hash");
    Sign(FCert.get(), FKey.get());
  }

  std::string CertificatePem() const { return Pem(FCert.get()); }

  // A server certificate for the names, e.g. "DNS:localhost,IP:127.0.0.1".
  TPemPair Issue(const std::string& aSubjectAltNames) const {
    // One counter serves all authorities of the process: the first issued certificate gets serial
    // 101, the next 102, while an authority's own certificate keeps NewCert's default of 1.
    static int serial = 100;
    KeyPtr key = NewKey();
    CertPtr cert = NewCert("server", key.get(), FCert.get(), ++serial);
    AddExtension(cert.get(), FCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), FCert.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), FCert.get(), NID_subject_alt_name, aSubjectAltNames.c_str());
    // Signed with the authority's key, not the new one, so that a client trusting CertificatePem()
    // can verify the chain.
    Sign(cert.get(), FKey.get());
    return {Pem(cert.get()), Pem(key.get())};
  }

  void WriteCertificate(const std::string& aPath) const { std::ofstream(aPath) << CertificatePem(); }

 private:
  using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

  static KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
  }

  static CertPtr NewCert(const std::string& aCommonName, EVP_PKEY* aKey, X509* aIssuer, long aSerial = 1) {
    CertPtr cert(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), aSerial);
    // Valid from one hour ago until seven days ahead (7 * 86400 = 604800 seconds), so a clock
    // slightly behind does not find the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), aKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCommonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), aIssuer ? X509_get_subject_name(aIssuer) : name);
    return cert;
  }

  static void AddExtension(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, appended because of -1, so the original is freed here.
    X509_add_ext(aCert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static void Sign(X509* aCert, EVP_PKEY* aKey) {
    if (X509_sign(aCert, aKey, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
  }

  template <class Write>
  static std::string ToPem(Write aWrite) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    aWrite(bio.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, which has no terminating zero, so the string is built
    // from the size while bio still lives.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  static std::string Pem(X509* aCert) {
    return ToPem([&](BIO* b) { PEM_write_bio_X509(b, aCert); });
  }
  static std::string Pem(EVP_PKEY* aKey) {
    // No cipher and no passphrase: the key is written unencrypted, so the server can load it
    // without a password callback.
    return ToPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, aKey, nullptr, nullptr, 0, nullptr, nullptr); });
  }

  KeyPtr FKey;
  CertPtr FCert{nullptr, X509_free};
};

// An HTTPS server on 127.0.0.1 with a random port, answering GET requests from a table of
// paths; unknown paths get 404. Runs on its own thread until destroyed.
class THttpsTestServer {
 public:
  struct TAnswer {
    unsigned Status = 200;
    std::string Body;
    // Waits this long before answering (a server that does not answer in time).
    std::chrono::milliseconds Delay{0};
  };

  explicit THttpsTestServer(const TPemPair& aIdentity)
      : FContext(boost::asio::ssl::context::tls_server), FAcceptor(FIo) {
    FContext.use_certificate_chain(boost::asio::buffer(aIdentity.Certificate));
    FContext.use_private_key(boost::asio::buffer(aIdentity.Key), boost::asio::ssl::context::pem);
    using tcp = boost::asio::ip::tcp;
    // Port 0 lets the system choose, and the choice can be read back only after bind.
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    FAcceptor.open(endpoint.protocol());
    FAcceptor.set_option(tcp::acceptor::reuse_address(true));
    FAcceptor.bind(endpoint);
    FAcceptor.listen();
    FPort = FAcceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, otherwise run() could find no work and
    // return at once. A client that connects before the first accept waits in the listen queue.
    boost::asio::co_spawn(FIo, Accept(), boost::asio::detached);
    FThread = std::thread([this] { FIo.run(); });
  }

  ~THttpsTestServer() {
    // stop() abandons what is pending, including an answer still in its Delay. The join must come
    // before the members go, because the thread uses them.
    FIo.stop();
    FThread.join();
  }

  unsigned short Port() const { return FPort; }
  std::string URL(const std::string& aHost, const std::string& aPath) const {
    return "https://" + aHost + ":" + std::to_string(FPort) + aPath;
  }

  void Set(const std::string& aPath, TAnswer aAnswer) {
    std::lock_guard lock(FMutex);
    FAnswers[aPath] = std::move(aAnswer);
  }
  // What a request carried.
  struct TReceived {
    std::string Method;
    std::string Body;
    std::map<std::string, std::string> Headers;  // by lower-case name
  };
  std::vector<TReceived> Received(const std::string& aPath) const {
    std::lock_guard lock(FMutex);
    auto it = FReceived.find(aPath);
    return it == FReceived.end() ? std::vector<TReceived>{} : it->second;
  }
  // Requests for the path answered so far (after the TLS handshake succeeded).
  int Hits(const std::string& aPath) const {
    std::lock_guard lock(FMutex);
    auto it = FHits.find(aPath);
    return it == FHits.end() ? 0 : it->second;
  }

 private:
  boost::asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await FAcceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a delayed answer does not hold up the next
      // client.
      boost::asio::co_spawn(FIo, Serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket aSocket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    // Operations given this token report into ec instead of throwing, so ec is read right after a
    // co_await, before the next operation overwrites it.
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(aSocket), FContext);
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server, token);
    // A client that rejects the certificate ends here and leaves no trace in FHits or FReceived.
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, token);
    if (ec) co_return;
    // The target includes a query: "/a?x=1" is a different key from "/a" in all three tables.
    const std::string path(request.target());
    TAnswer answer{404, "not here", {}};
    {
      // The lock ends with this block, before the next co_await: held across a suspension, it
      // would block the test's calls and the other connections on this thread. The answer is
      // copied, so a later Set does not change it.
      std::lock_guard lock(FMutex);
      // Counted once the request is read in full, before Delay and the write, so a client that
      // gives up waiting is counted too.
      ++FHits[path];
      TReceived received{std::string(request.method_string()), request.body(), {}};
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        received.Headers[name] = std::string(field.value());
      }
      FReceived[path].push_back(std::move(received));
      if (auto it = FAnswers.find(path); it != FAnswers.end()) answer = it->second;
    }
    if (answer.Delay.count() > 0) {
      boost::asio::steady_timer timer(FIo, answer.Delay);
      co_await timer.async_wait(token);
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.Status), 11};
    response.body() = answer.Body;
    // Sets Content-Length from the body, so the body has to be in place already.
    response.prepare_payload();
    response.keep_alive(false);
    co_await http::async_write(stream, response, token);
    // Tells the client that the TLS stream ended on purpose and was not cut off; a failure stays
    // in ec and is ignored.
    co_await stream.async_shutdown(token);
  }

  // The context outlives the I/O loop, whose destruction frees the connections it holds.
  boost::asio::ssl::context FContext;
  boost::asio::io_context FIo;
  boost::asio::ip::tcp::acceptor FAcceptor;
  unsigned short FPort = 0;
  mutable std::mutex FMutex;
  std::map<std::string, TAnswer> FAnswers;
  std::map<std::string, int> FHits;
  std::map<std::string, std::vector<TReceived>> FReceived;
  std::thread FThread;
};

}  // namespace vlm::test
