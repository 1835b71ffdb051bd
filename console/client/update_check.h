#pragma once

#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <functional>
#include <optional>

namespace vlm {

// Four parts of a version number.
struct TVersionNumber {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Build = 0;
  friend bool operator==(const TVersionNumber&, const TVersionNumber&) = default;
};

// Reads "major.minor.release.build"; a missing or non-numeric part counts 0.
TVersionNumber ParseVersionText(const QString& aText);
// The first of major, minor, release, build that differs is greater in aRemote.
bool IsNewerVersion(const TVersionNumber& aRemote, const TVersionNumber& aLocal);

// The proxy for a request to aTarget from the environment: "https_proxy" for an https
// address (falling back to "http_proxy"), "http_proxy" otherwise, upper-case names too;
// "host:port" or a URL. None when no proxy is set, its port is not greater than 0, or
// "no_proxy" names the target's host. aGetEnv reads a variable (the process environment
// when empty).
std::optional<QNetworkProxy> ProxyFromEnvironment(const QUrl& aTarget,
                                                  const std::function<QString(const char*)>& aGetEnv = {});

// Asks a web server for the newest version of a product: the first line of the text at
// the check address is the version number. The download runs over HTTPS with the
// server's certificate and host name verified. Created, then started; the caller waits
// for its end (or its finished() signal) and reads the result.
class TBgUpdateCheck : public QThread {
  Q_OBJECT
 public:
  static constexpr int kUpToDate = 0;
  static constexpr int kNewerVersion = 1;
  static constexpr int kError = 2;
  static constexpr int kRunning = 999;

  // A local version part below 0 takes this program's own version.
  TBgUpdateCheck(int aLocalMajor, int aLocalMinor, int aLocalRelease, int aLocalBuild, const QString& aCheckURL,
                 const QString& aUpdatePageURL);
  TBgUpdateCheck(const QString& aCheckURL, const QString& aUpdatePageURL);

  // The trust settings of the download (default: the application's default
  // configuration). Set before the thread starts.
  void SetSslConfiguration(const QSslConfiguration& aConfig) { FSslConfig = aConfig; }

  // 0 up to date, 1 newer version, 2 error; 999 while the check runs.
  int ExitCode() const { return FExitCode.load(); }
  // Read after the thread ended.
  const QString& NewVersionURL() const { return FNewVersionURL; }
  const QString& NewVersion() const { return FNewVersion; }
  const QString& ErrMsg() const { return FErrMsg; }
  bool Finished() const { return FFinished.load(); }

  // Starts the check and waits for its end; the result code.
  int RunAndWait();

 protected:
  void run() override;

 private:
  void Check();
  QString Download();

  QString FCheckURL;
  QString FUpdatePageURL;
  QString FNewVersionURL;
  QString FNewVersion;
  QString FErrMsg;
  std::atomic<bool> FFinished{false};
  std::atomic<int> FExitCode{kRunning};
  TVersionNumber FLocal;
  bool FLocalFromProgram = false;
  std::optional<QSslConfiguration> FSslConfig;
};

// The addresses of one product's check: its version text and its download page.
struct TUpdateAddresses {
  QString CheckURL;
  QString UpdatePageURL;
};
// From the console settings, with the maker's addresses as defaults.
TUpdateAddresses ConsoleUpdateAddresses();
TUpdateAddresses ServerUpdateAddresses();

}  // namespace vlm
