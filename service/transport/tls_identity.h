// The certificate and key with which the service answers TLS connections on its port.
//
// The settings may name a certificate file (PEM, the server's certificate first, then
// any intermediate certificates) and a key file (PEM, unencrypted). When they name
// none, the service uses a self-signed certificate of its own in its data folder,
// created at the first start with a new key that only the service's user may read, and
// reused at every later start so that consoles that trusted it keep trusting it.
//
// Every failure raises std::runtime_error with a message for the administrator that
// names the file concerned.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::host {

// Values of [VLMServiceV2] naming the certificate and key files.
inline constexpr std::string_view kTLSCertificateFileSetting = "TLSCertificateFile";
inline constexpr std::string_view kTLSKeyFileSetting = "TLSKeyFile";

// The self-signed certificate and its key in the data folder.
inline constexpr std::string_view kSelfSignedCertificateFile = "tls-certificate.pem";
inline constexpr std::string_view kSelfSignedKeyFile = "tls-key.pem";

struct TTlsIdentity {
  // A server context holding the certificate chain and key: TLS 1.3, and TLS 1.2 with
  // ECDHE and AES-GCM or ChaCha20-Poly1305 suites only.
  std::shared_ptr<boost::asio::ssl::context> context;
  // SHA-256 of the server certificate in DER form, as colon-separated upper-case hex
  // pairs ("3F:1C:...").
  std::string fingerprint;
  std::filesystem::path certificateFile;
  bool selfSigned = false;
  bool created = false;  // the self-signed certificate was made by this call
};

// The configured pair. The key file defaults to the certificate file (one PEM file
// holding both). The key must belong to the certificate.
TTlsIdentity LoadTlsIdentity(const std::filesystem::path& aCertificateFile,
                             const std::optional<std::filesystem::path>& aKeyFile);

// The self-signed pair in aFolder: read when both files are there, else made anew
// (key file mode 0600). A key file readable by others is narrowed to 0600.
TTlsIdentity SelfSignedTlsIdentity(const std::filesystem::path& aFolder);

// The identity the settings ask for: the configured files when TLSCertificateFile is
// set, else the self-signed pair in aDataFolder.
TTlsIdentity TlsIdentityFromSettings(const std::filesystem::path& aDataFolder);

// SHA-256 of DER bytes in the fingerprint form above.
std::string FingerprintOfDer(std::string_view aDer);

}  // namespace vlm::host
