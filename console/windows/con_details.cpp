/*
 * Edits the connection details of a service and can try them out before they are accepted.
 * ShowForm copies the caller's details into the fields and writes them back on OK, while
 * UpdateEnabling opens the fields step by step as they are filled. TestServer makes its own
 * connection from the current field contents, waits for it in a local event loop, logs in,
 * optionally runs RunUserLoadTest and returns a TTestOutcome. TestServerClicked turns that outcome
 * into message boxes.
 */
#include "console/windows/con_details.h"

#include "console/client/client_data_module.h"
#include "console/client/console_settings.h"
#include "console/widgets/form_placement.h"
#include "console/widgets/message_boxes.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfrmConDetails", aText); }

// Spaces around the number are ignored. "8100 " gives 8100 and empty text gives aDefault, but "0"
// gives 0 because it is a valid number.
int PortOf(const QString& aText, int aDefault) {
  bool ok = false;
  const int port = aText.trimmed().toInt(&ok);
  return ok ? port : aDefault;
}

}  // namespace

// Adds, modifies and deletes one user per pass and stops at the first failure, whose text it
// returns; an empty string means that the run succeeded. Both 0 and 100 are included, so a full
// run makes 101 passes. It writes to the service's real user list, and TestServer logs in before
// calling it.
QString RunUserLoadTest(TClientDataModule& aService, const std::function<void(int aPass)>& aProgress) {
  QRandomGenerator* random = QRandomGenerator::global();
  for (int pass = 0; pass <= 100; ++pass) {
    if (aProgress) aProgress(pass);
    UserStructRecord user;
    user.Username =
        QStringLiteral("Random%1_%2").arg(random->bounded(2147483647)).arg(random->bounded(2147483647)).toStdString();
    user.Description = "Stress test user";
    user.ClearPassword = user.Username;
    user.SecurityProfile = "AllAccess";
    user.LastLogin = 1.0;
    try {
      std::string reply = aService.AddUser(user);
      if (!reply.empty()) return QString::fromStdString(reply);
      user.Description = "NEW DESCRIPTION";
      reply = aService.ModifyUser(user);
      if (!reply.empty()) return QString::fromStdString(reply);
      if (!aService.DeleteUser(user.Username)) {
        return Tr("Failed to delete user: ") + QString::fromStdString(user.Username);
      }
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
  }
  return QString();
}

TfrmConDetails::TfrmConDetails(QWidget* aOwner) : QDialog(aOwner) {
  setObjectName(QStringLiteral("frmConDetails"));
  setWindowTitle(Tr("Connection Details"));
  setProperty("HelpContext", 1100);
  setMinimumSize(440, 316);
  resize(440, 316);

  eHostname = new QLineEdit(this);
  eHostname->setToolTip(Tr("Enter the hostname or IP address"));
  eHostname->setMaxLength(128);
  lHostname = new QLabel(Tr("&Hostname"), this);
  lHostname->setBuddy(eHostname);

  ePort = new QLineEdit(this);
  ePort->setToolTip(Tr("The default port is 8100"));
  ePort->setMaxLength(5);
  ePort->setAlignment(Qt::AlignRight);
  ePort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,5}")), ePort));
  lPort = new QLabel(Tr("Po&rt"), this);
  lPort->setBuddy(ePort);

  eUsername = new QLineEdit(this);
  eUsername->setMaxLength(64);
  lUsername = new QLabel(Tr("&Username"), this);
  lUsername->setBuddy(eUsername);

  ePassword = new QLineEdit(this);
  ePassword->setMaxLength(64);
  ePassword->setEchoMode(QLineEdit::Password);
  QAction* reveal =
      ePassword->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QLineEdit::TrailingPosition);
  reveal->setCheckable(true);
  reveal->setToolTip(Tr("Show the password"));
  connect(reveal, &QAction::toggled, ePassword,
          [this](bool aShow) { ePassword->setEchoMode(aShow ? QLineEdit::Normal : QLineEdit::Password); });
  lPassword = new QLabel(Tr("&Password"), this);
  lPassword->setBuddy(ePassword);

  cbUseTLS = new QCheckBox(Tr("Use T&LS (encrypted connection)"), this);
  cbUseTLS->setToolTip(Tr("Encrypt the connection and check the service's certificate"));

  bOK = new QPushButton(Tr("&OK"), this);
  bOK->setDefault(true);
  bCancel = new QPushButton(Tr("&Cancel"), this);
  bTestServer = new QPushButton(Tr("&Test Server"), this);

  auto* grid = new QGridLayout;
  grid->addWidget(lHostname, 0, 0);
  grid->addWidget(eHostname, 0, 1);
  grid->addWidget(lPort, 1, 0);
  grid->addWidget(ePort, 1, 1, Qt::AlignLeft);
  ePort->setFixedWidth(90);
  grid->addWidget(lUsername, 2, 0);
  grid->addWidget(eUsername, 2, 1);
  grid->addWidget(lPassword, 3, 0);
  grid->addWidget(ePassword, 3, 1);
  grid->addWidget(cbUseTLS, 4, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bTestServer);
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addStretch();
  layout->addLayout(buttons);

  for (QLineEdit* edit : {eHostname, ePort, eUsername, ePassword}) {
    connect(edit, &QLineEdit::textChanged, this, &TfrmConDetails::UpdateEnabling);
  }
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(bTestServer, &QPushButton::clicked, this, &TfrmConDetails::TestServerClicked);
  UpdateEnabling();
}

bool TfrmConDetails::ShowForm(QWidget* aOwner, TVLMSLoginDetails& aConDetails) {
  TfrmConDetails dialog(aOwner);
  dialog.SetDetails(aConDetails);
  // An ending other than OK leaves aConDetails as the caller passed it.
  if (dialog.exec() != QDialog::Accepted) return false;
  aConDetails = dialog.Details();
  return true;
}

void TfrmConDetails::SetDetails(const TVLMSLoginDetails& aDetails) {
  eHostname->setText(aDetails.VLMSHostname);
  ePort->setText(QString::number(aDetails.VLMSPort));
  eUsername->setText(aDetails.VLMSUsername);
  ePassword->setText(aDetails.VLMSPassword);
  cbUseTLS->setChecked(aDetails.VLMSUseTLS);
  for (QWidget* w : std::initializer_list<QWidget*>{eHostname, ePort, eUsername, ePassword, cbUseTLS, lUsername,
                                                    lPassword, bOK, bCancel, bTestServer}) {
    w->setEnabled(true);
  }
  UpdateEnabling();
}

// An empty port field gives 0 here, whereas TestServer falls back to 8100.
TVLMSLoginDetails TfrmConDetails::Details() const {
  return TVLMSLoginDetails{eHostname->text(), PortOf(ePort->text(), 0), eUsername->text(), ePassword->text(),
                           cbUseTLS->isChecked()};
}

// Host and port open the user name, which in turn opens the password and the test. With host and
// port filled but no user name, eUsername is on while ePassword and bTestServer are off. OK stays
// on, so incomplete details can be accepted.
void TfrmConDetails::UpdateEnabling() {
  const bool user = !eHostname->text().isEmpty() && !ePort->text().isEmpty();
  eUsername->setEnabled(user);
  lUsername->setEnabled(user);
  const bool password = user && !eUsername->text().isEmpty();
  ePassword->setEnabled(password);
  lPassword->setEnabled(password);
  bTestServer->setEnabled(password);
  bOK->setEnabled(true);
}

TfrmConDetails::TTestOutcome TfrmConDetails::TestServer(std::optional<bool> aLoadTest) {
  TTestOutcome outcome;
  // Qt stacks override cursors, so this call needs its matching restore near the end. A return
  // added in between would leave the wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const TConnectionDetails details{eHostname->text().toStdString(), PortOf(ePort->text(), 8100), cbUseTLS->isChecked()};
  auto* connection = new TClientDataModule(this, details);
  try {
    connection->Connect();
    // A turn waits for one of three signals or for one second, then looks at the state again. The
    // timer covers a signal sent before the loop was listening, which would otherwise leave
    // loop.exec() waiting. The loop object is local, so its connections end with the turn.
    while (!connection->Connected() && !connection->ConnectFailed()) {
      QEventLoop loop;
      connect(connection, &TClientDataModule::ConnectionOpened, &loop, &QEventLoop::quit);
      connect(connection, &TClientDataModule::ConnectionError, &loop, &QEventLoop::quit);
      connect(connection, &TClientDataModule::ConnectionFail, &loop, &QEventLoop::quit);
      QTimer::singleShot(1000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    if (!connection->Connected()) {
      outcome.Message = Tr("Connection failed: %1").arg(connection->ConnectFailedErrMsg());
      outcome.IsError = true;
    } else {
      const LoginResultRecord login =
          connection->Login(eUsername->text().toStdString(), ePassword->text().toStdString());
      if (!login.Success) {
        outcome.Message = Tr("Incorrect username and/or password");
        outcome.IsError = true;
      } else {
        // A value in aLoadTest decides by itself. Without one, Ctrl and Shift must both be down at
        // this moment, after the login, rather than at the click.
        const bool loadTest = aLoadTest.value_or(
            QApplication::queryKeyboardModifiers().testFlags(Qt::ControlModifier | Qt::ShiftModifier));
        if (loadTest) {
          outcome.LoadTestRan = true;
          outcome.LoadTestError =
              RunUserLoadTest(*connection, [this](int aPass) { setWindowTitle(Tr("Stress test %1...").arg(aPass)); });
        }
        connection->Logout();
        if (login.IsAdmin) {
          outcome.Message = Tr("Success!");
        } else {
          outcome.Message =
              Tr("Note that many functions will not be available because you are not using "
                 "an administrator user");
          outcome.IsWarning = true;
        }
      }
    }
  } catch (const ECallAbandoned&) {
    outcome.Abandoned = true;  // the administrator cancelled the wait
  } catch (const std::exception& e) {
    outcome.Message = QString::fromUtf8(e.what());
    outcome.IsError = true;
  }
  QApplication::restoreOverrideCursor();
  delete connection;
  return outcome;
}

void TfrmConDetails::TestServerClicked() {
  const TTestOutcome outcome = TestServer();
  // Tested first, because an abandoned test has no message and would otherwise end in an empty
  // information box.
  if (outcome.Abandoned) return;
  if (outcome.LoadTestRan) {
    // The load test and the login are reported separately, so a test with load shows two boxes,
    // this one first.
    if (outcome.LoadTestError.isEmpty()) {
      InfoBox(this, Tr("Success!"));
    } else {
      ErrorBox(this, outcome.LoadTestError);
    }
  }
  if (outcome.IsError) {
    ErrorBox(this, outcome.Message);
  } else if (outcome.IsWarning) {
    WarningBox(this, outcome.Message);
  } else {
    InfoBox(this, outcome.Message);
  }
}

void TfrmConDetails::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  try {
    // Failing to restore a position must not keep the dialog from opening, so the error is
    // dropped.
    GetFormPos(*this);
  } catch (const std::exception&) {}
}

// QDialog sends accept(), reject() and the window's close button through done(), so the position
// is saved whichever of these ends the dialog. Saving comes before the base call, which hides the
// window.
void TfrmConDetails::done(int aResult) {
  try {
    SaveFormPos(*this);
  } catch (const std::exception&) {}
  QDialog::done(aResult);
}

}  // namespace vlm
