/*
 * Runs version checks for the console and for the service in a background thread and turns the
 * exit code into a message box, followed by the download page when there is a newer version. Both
 * start functions share one pointer to the check in progress, so a running console check also
 * holds back a server check, and the other way round. The server check first asks the service for
 * its version, in the calling thread, and starts nothing when that fails.
 */
#include "console/windows/update_check_window.h"

#include "console/client/console_client.h"
#include "console/widgets/message_boxes.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QWidget>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TBgUpdateCheck", aText); }

// The opener sits in a function-local static, created on first use, so SetOpenUrlFunction can
// replace it at any time and later calls of OpenDownloadPage use the new one.
TOpenUrlFn& OpenUrlFunction() {
  static TOpenUrlFn open = [](const QUrl& aURL) { return QDesktopServices::openUrl(aURL); };
  return open;
}

QString CheckErrorText(const QString& aErrMsg) {
  return Tr("There was an error checking for the latest version.") + QStringLiteral("\r\n\r\n") + aErrMsg;
}

// Starts aCheck in the background; aReport runs in this thread when it has ended, and
// the check is deleted after it.
QPointer<TBgUpdateCheck> RunInBackground(TBgUpdateCheck* aCheck, std::function<void(TBgUpdateCheck&)> aReport) {
  // The check is also the context object of the connection, so the lambda runs in the thread that
  // the QThread object lives in, not in the one it runs. The connection has to exist before
  // start(), or a quick check could finish unnoticed.
  QObject::connect(aCheck, &QThread::finished, aCheck, [aCheck, report = std::move(aReport)] {
    report(*aCheck);
    aCheck->deleteLater();
  });
  aCheck->start();
  return aCheck;
}

// A QPointer becomes null when its object is destroyed, so nobody has to reset it. It stays set
// while the report runs and until the deleteLater() after it is carried out.
QPointer<TBgUpdateCheck>& RunningCheck() {
  static QPointer<TBgUpdateCheck> running;
  return running;
}

}  // namespace

void SetOpenUrlFunction(TOpenUrlFn aOpen) { OpenUrlFunction() = std::move(aOpen); }

bool OpenDownloadPage(const QString& aURL) {
  // A failure to open the browser is not reported.
  const TOpenUrlFn& open = OpenUrlFunction();
  // An empty function gives false here, where calling it would throw std::bad_function_call.
  return open && open(QUrl(aURL));
}

QPointer<TBgUpdateCheck> CheckForConsoleUpdates(QWidget* aParent) {
  if (RunningCheck()) return RunningCheck();
  const TUpdateAddresses addresses = ConsoleUpdateAddresses();
  // The window may be destroyed while the check runs; the guarded pointer is then null instead of
  // dangling when the report uses it.
  const QPointer<QWidget> parent(aParent);
  RunningCheck() = RunInBackground(
      new TBgUpdateCheck(addresses.CheckURL, addresses.UpdatePageURL), [parent](TBgUpdateCheck& aCheck) {
        switch (aCheck.ExitCode()) {
          case TBgUpdateCheck::kUpToDate:
            InfoBox(parent, Tr("You have the latest version. No update required."));
            break;
          case TBgUpdateCheck::kNewerVersion:
            InfoBox(parent, Tr("A new version of %1 is available for download.").arg(ApplicationTitle()));
            OpenDownloadPage(aCheck.NewVersionURL());
            break;
          default:
            ErrorBoxOK(parent, CheckErrorText(aCheck.ErrMsg()));
            break;
        }
      });
  return RunningCheck();
}

QPointer<TBgUpdateCheck> CheckForServerUpdates(QWidget* aParent, IConsoleClient& aService) {
  if (RunningCheck()) return RunningCheck();
  VersionRecord version;
  try {
    version = aService.Version();
  } catch (const std::exception& e) {
    ErrorBox(aParent, Tr("The version number could not be retrieved from the server: ") + QString::fromUtf8(e.what()));
    return {};
  }
  // A reply without a positive major number counts as no version, so no check is started with it.
  if (version.Major <= 0) {
    ErrorBox(aParent, Tr("The version number could not be retrieved from the server."));
    return {};
  }
  const TUpdateAddresses addresses = ServerUpdateAddresses();
  const QPointer<QWidget> parent(aParent);
  RunningCheck() = RunInBackground(
      new TBgUpdateCheck(version.Major, version.Minor, version.Release, version.Build, addresses.CheckURL,
                         addresses.UpdatePageURL),
      [parent, version](TBgUpdateCheck& aCheck) {
        switch (aCheck.ExitCode()) {
          case TBgUpdateCheck::kUpToDate:
            // The two texts are joined before arg() is applied. Each arg() fills the lowest marker
            // left, so 2, 1, 0, 7 gives V2.1.0.7.
            InfoBox(parent, (Tr("Server version is V%1.%2.%3.%4") + QStringLiteral("\r\n\r\n") +
                             Tr("You have the latest version. No update required."))
                                .arg(version.Major)
                                .arg(version.Minor)
                                .arg(version.Release)
                                .arg(version.Build));
            break;
          case TBgUpdateCheck::kNewerVersion:
            InfoBox(parent, Tr("A new version of %1 is available for download.").arg(QStringLiteral("VLM Service")));
            OpenDownloadPage(aCheck.NewVersionURL());
            break;
          default:
            ErrorBoxOK(parent, CheckErrorText(aCheck.ErrMsg()));
            break;
        }
      });
  return RunningCheck();
}

}  // namespace vlm
