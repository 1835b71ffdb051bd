/*
 * Builds the TLS identity of the service: a server context holding a certificate chain and key,
 * and the SHA-256 fingerprint of the server certificate. The settings lead either to configured
 * PEM files or to a self-signed pair in the data folder, which is generated when one of the two
 * files is absent. Both ways end in the same loader, so a generated pair is written to disk and
 * read back before use. OpenSSL failures are turned into exceptions by one helper that empties the
 * thread's error queue into the message, so an expected error has to be cleared where it occurs.
 */
#include "service/transport/tls_identity.h"

#include "common/files.h"
#include "common/random.h"
#include "model/service_settings.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace vlm::host {

namespace {

namespace ssl = boost::asio::ssl;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The suites offered with TLS 1.2: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305,
// for ECDSA and RSA certificates.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites have a setter of their own in OpenSSL; the TLS 1.2 list does not affect them.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A self-signed certificate is good for ten years; replacing it means every console
// has to trust the new one.
constexpr long kSelfSignedDays = 3650;

// The reason OpenSSL gives for the last failure, and the error queue emptied.
std::string OpenSslReason() {
  std::string reason;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so several
  // reasons are joined in the order they arose.
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    if (!reason.empty()) reason += "; ";
    reason += text.data();
  }
  return reason.empty() ? std::string("unknown reason") : reason;
}

// Throws "what: reason". Being noreturn, it lets callers use a pointer right after the check that
// led here.
[[noreturn]] void Fail(const std::string& aWhat) {
  throw std::runtime_error(fmt::format("{}: {}", aWhat, OpenSslReason()));
}

// Encrypted keys are refused instead of asking for a pass phrase on the terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// The BIO reads aText in place without copying it, so the string must outlive the BIO. Callers
// therefore keep the file's text in a local declared before the BIO.
BioPtr MemoryBio(const std::string& aText) {
  BioPtr bio(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size())), BIO_free);
  if (!bio) Fail("Out of memory");
  return bio;
}

// Collects the certificates in file order, so the first one becomes the server certificate in
// MakeContext. PEM blocks of other kinds are skipped, which allows the key to be in the same file.
std::vector<CertPtr> ReadCertificates(const std::filesystem::path& aFile) {
  const std::string text = ReadWholeFile(aFile);
  BioPtr bio = MemoryBio(text);
  std::vector<CertPtr> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr)) chain.emplace_back(cert, X509_free);
  ERR_clear_error();  // the end of the file reads as "no start line"
  if (chain.empty())
    throw std::runtime_error(fmt::format("No PEM certificate in the TLS certificate file {}", aFile.string()));
  return chain;
}

// Skips certificates that stand before the key, so a combined file works here too. For an
// encrypted key the callback's -1 makes the read return null, which ends in Fail.
KeyPtr ReadKey(const std::filesystem::path& aFile) {
  const std::string text = ReadWholeFile(aFile);
  BioPtr bio = MemoryBio(text);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr), EVP_PKEY_free);
  if (!key) Fail(fmt::format("No unencrypted PEM private key in the TLS key file {}", aFile.string()));
  return key;
}

// Two digits for each byte with a colon between bytes: 0x3F, 0x1C gives "3F:1C". A 32-byte SHA-256
// digest gives 64 digits and 31 colons, 95 characters.
std::string FormatDigest(const unsigned char* aDigest, unsigned int aSize) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(aSize * 3);
  for (unsigned int i = 0; i < aSize; ++i) {
    if (i) text += ':';
    text += kHex[aDigest[i] >> 4];
    text += kHex[aDigest[i] & 0x0F];
  }
  return text;
}

// X509_digest hashes the DER encoding, so the result equals FingerprintOfDer for the DER bytes of
// the same certificate.
std::string CertificateFingerprint(X509* aCert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(aCert, EVP_sha256(), digest.data(), &size) != 1) Fail("Cannot compute the certificate fingerprint");
  return FormatDigest(digest.data(), size);
}

// A server context with the chain (server certificate first) and its key.
std::shared_ptr<ssl::context> MakeContext(const std::vector<CertPtr>& aChain, EVP_PKEY* aKey,
                                          const std::filesystem::path& aCertificateFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // The native handle is only borrowed; the asio context goes on owning it.
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 with forward-secret AEAD suites only, and TLS 1.3 (whose suites are all
  // AEAD); no renegotiation, which a client could use to make the server work.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Only a lower bound is set for the version, so TLS 1.3 stays available. These setters report
  // success as 1.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1)
    Fail("Cannot set the TLS versions and cipher suites");
  // The server certificate goes first: OpenSSL attaches the chain certificates and checks the key
  // against the certificate currently selected in the context.
  if (SSL_CTX_use_certificate(native, aChain.front().get()) != 1)
    Fail(fmt::format("The TLS certificate in {} cannot be used", aCertificateFile.string()));
  // Starts at 1 because the front is the server certificate. add1 takes a reference of its own, so
  // aChain still owns and frees its certificates.
  for (std::size_t i = 1; i < aChain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(native, aChain[i].get()) != 1)
      Fail(fmt::format("The intermediate certificates in {} cannot be used", aCertificateFile.string()));
  // Both calls are needed: a key of another type than the certificate can be accepted by the
  // first, as OpenSSL keeps a slot for each key type, and is then caught by the check.
  if (SSL_CTX_use_PrivateKey(native, aKey) != 1 || SSL_CTX_check_private_key(native) != 1)
    Fail(fmt::format("The TLS key does not belong to the certificate in {}", aCertificateFile.string()));
  return context;
}

// Leaves selfSigned and created false; SelfSignedTlsIdentity sets them afterwards. The context
// holds its own references, so the caller may free the chain and key.
TTlsIdentity Identity(const std::vector<CertPtr>& aChain, EVP_PKEY* aKey,
                      const std::filesystem::path& aCertificateFile) {
  TTlsIdentity identity;
  identity.context = MakeContext(aChain, aKey, aCertificateFile);
  identity.fingerprint = CertificateFingerprint(aChain.front().get());
  identity.certificateFile = aCertificateFile;
  return identity;
}

std::string PemOf(X509* aCert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), aCert) != 1) Fail("Cannot write the certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The null cipher writes the key unencrypted, the only form ReadKey accepts. The caller has to
// wipe the returned text, as MakeSelfSigned does.
std::string PemOf(EVP_PKEY* aKey) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), aKey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("Cannot write the key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<std::size_t>(size));
  // Wipes the BIO's copy of the key before it is freed. Unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return text;
}

// aValue is in the syntax of OpenSSL's configuration files. The certificate is passed as both
// issuer and subject, and its public key must already be set, since the key identifier "hash" is
// computed from it.
void AddExtension(X509* aCert, int aNid, const std::string& aValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, aCert, aCert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue.c_str());
  if (!extension) Fail(fmt::format("Cannot make the certificate extension {}", aValue));
  const int added = X509_add_ext(aCert, extension, -1);
  // X509_add_ext stores a copy, so the extension is freed here, before the check that may throw.
  X509_EXTENSION_free(extension);
  if (added != 1) Fail("Cannot add a certificate extension");
}

// The machine's host name when it is a plain DNS name, else empty.
std::string DnsHostName() {
  std::array<char, 256> name{};
  // One byte less than the array is offered, so the last zero stays and a truncated name is still
  // terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  std::string host(name.data());
  // The name goes into the comma-separated subjectAltName value, where a comma would start another
  // entry. The unsigned char parameter keeps isalnum defined for bytes above 127.
  const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
  return plain ? host : std::string();
}

// Fills in the certificate, then signs it, then writes both files. The signature covers every
// field, so nothing may be changed after X509_sign.
void MakeSelfSigned(const std::filesystem::path& aCertificateFile, const std::filesystem::path& aKeyFile) {
  // EVP_EC_gen("P-256"), spelled out: the macro casts the curve name's constness away.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  if (!key) Fail("Cannot create a key for the TLS certificate");
  CertPtr cert(X509_new(), X509_free);
  if (!cert) Fail("Out of memory");

  // A random positive serial number of 127 bits.
  std::string serialBytes = SecureRandomBytes(16);
  // Clears the sign bit, for example 0xFF to 0x7F, so the number needs no extra leading zero byte
  // in DER.
  serialBytes[0] = static_cast<char>(serialBytes[0] & 0x7F);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()), static_cast<int>(serialBytes.size()),
                nullptr),
      BN_free);
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) Fail("Out of memory");

  const std::string host = DnsHostName();
  const std::string commonName = host.empty() ? "VLMService" : "VLMService " + host;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Valid from an hour ago, so a client whose clock runs somewhat slow does not find it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), kSelfSignedDays, 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs; the subject must be
  // complete by now because it is copied.
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!host.empty() && host != "localhost") names = "DNS:" + host + "," + names;
  AddExtension(cert.get(), NID_subject_alt_name, names);
  // X509_sign returns the size of the signature, not 1, hence the test for zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Fail("Cannot sign the TLS certificate");

  // The key first: a certificate on disk always has its key beside it.
  std::string keyPem = PemOf(key.get());
  // The key text is wiped whether or not the write succeeds.
  try {
    WriteFileAtomic(aKeyFile, keyPem, 0600);
  } catch (...) {
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    throw;
  }
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (::chmod(aKeyFile.c_str(), 0600) != 0)
    throw std::runtime_error(
        fmt::format("Cannot make {} readable by the service only: {}", aKeyFile.string(), std::strerror(errno)));
  WriteFileAtomic(aCertificateFile, PemOf(cert.get()), 0644);
}

}  // namespace

std::string FingerprintOfDer(std::string_view aDer) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(aDer.data(), aDer.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    Fail("Cannot compute the fingerprint");
  return FormatDigest(digest.data(), size);
}

// Without a key file the same file is read twice, each reader picking out its own kind of PEM
// block.
TTlsIdentity LoadTlsIdentity(const std::filesystem::path& aCertificateFile,
                             const std::optional<std::filesystem::path>& aKeyFile) {
  const std::filesystem::path keyFile = aKeyFile.value_or(aCertificateFile);
  std::vector<CertPtr> chain = ReadCertificates(aCertificateFile);
  KeyPtr key = ReadKey(keyFile);
  return Identity(chain, key.get(), aCertificateFile);
}

TTlsIdentity SelfSignedTlsIdentity(const std::filesystem::path& aFolder) {
  const auto certificateFile = aFolder / kSelfSignedCertificateFile;
  const auto keyFile = aFolder / kSelfSignedKeyFile;
  std::error_code ec;
  const bool haveBoth = std::filesystem::exists(certificateFile, ec) && std::filesystem::exists(keyFile, ec);
  bool created = false;
  if (!haveBoth) {
    // Nothing, or a key whose certificate was never written: a new pair.
    std::filesystem::create_directories(aFolder, ec);
    MakeSelfSigned(certificateFile, keyFile);
    created = true;
  } else {
    struct stat st {};
    // 077 covers the group and other bits: 0640 leaves 040 and is narrowed, while 0600 leaves 0
    // and is not touched.
    if (::stat(keyFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(keyFile.c_str(), 0600) != 0)
      throw std::runtime_error(fmt::format("The TLS key file {} is readable by others and cannot be narrowed: {}",
                                           keyFile.string(), std::strerror(errno)));
  }
  TTlsIdentity identity = LoadTlsIdentity(certificateFile, keyFile);
  identity.selfSigned = true;
  identity.created = created;
  return identity;
}

// An empty value counts as not set. A certificate alone means its file also holds the key; a key
// alone is an error, so that the self-signed pair is not used in silence.
TTlsIdentity TlsIdentityFromSettings(const std::filesystem::path& aDataFolder) {
  auto certificate = TServiceSettings::ReadText(kTLSCertificateFileSetting);
  auto key = TServiceSettings::ReadText(kTLSKeyFileSetting);
  if (certificate && certificate->empty()) certificate.reset();
  if (key && key->empty()) key.reset();
  if (!certificate) {
    if (key)
      throw std::runtime_error(fmt::format("{} is set but {} is not: name the certificate file too", kTLSKeyFileSetting,
                                           kTLSCertificateFileSetting));
    return SelfSignedTlsIdentity(aDataFolder);
  }
  std::optional<std::filesystem::path> keyFile;
  if (key) keyFile = *key;
  return LoadTlsIdentity(*certificate, keyFile);
}

}  // namespace vlm::host
