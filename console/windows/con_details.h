#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vlm {

class TClientDataModule;

// The connection details the main window logs in with.
struct TVLMSLoginDetails {
  QString VLMSHostname;
  int32_t VLMSPort = 8100;
  QString VLMSUsername;
  QString VLMSPassword;
  bool VLMSUseTLS = false;  // connect with TLS (HTTPS)
};

// Creates, changes and deletes 101 users on a logged-in service; the first error
// ends it. aProgress is told each pass number before the pass. Returns the error text,
// empty when every pass was clean.
QString RunUserLoadTest(TClientDataModule& aService, const std::function<void(int aPass)>& aProgress);

// The "Connection Details" dialog: host, port, user name, password and whether to use
// TLS, and a test of them against the service with a connection of its own.
class TfrmConDetails : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmConDetails(QWidget* aOwner = nullptr);

  // Shows the dialog modally; on OK the edits and the TLS choice go back into aConDetails.
  static bool ShowForm(QWidget* aOwner, TVLMSLoginDetails& aConDetails);

  void SetDetails(const TVLMSLoginDetails& aDetails);
  // The edits as details (the port 0 when it is not a number).
  TVLMSLoginDetails Details() const;
  // Enables the edits by what is filled in.
  void UpdateEnabling();
  // What a test of the edits ends with: the message of its last box and its kind,
  // and the result of a load test when one ran (before the last box).
  struct TTestOutcome {
    QString Message;
    bool IsError = false;
    bool IsWarning = false;
    bool LoadTestRan = false;
    QString LoadTestError;   // empty when every pass was clean
    bool Abandoned = false;  // a wait was cancelled: nothing to tell
  };
  // Tests the edits against the service with a connection of its own. The load test
  // runs after the login when aLoadTest says so, or, without it, when Ctrl and Shift
  // are held down at that moment.
  TTestOutcome TestServer(std::optional<bool> aLoadTest = std::nullopt);

  QLabel* lHostname = nullptr;
  QLineEdit* eHostname = nullptr;
  QLabel* lPort = nullptr;
  QLineEdit* ePort = nullptr;
  QLabel* lUsername = nullptr;
  QLineEdit* eUsername = nullptr;
  QLabel* lPassword = nullptr;
  QLineEdit* ePassword = nullptr;
  QCheckBox* cbUseTLS = nullptr;
  QPushButton* bOK = nullptr;
  QPushButton* bCancel = nullptr;
  QPushButton* bTestServer = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void done(int aResult) override;

 private:
  void TestServerClicked();
};

}  // namespace vlm
