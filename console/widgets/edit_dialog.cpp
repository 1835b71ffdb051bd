/*
 * Provides the frame shared by dialogs that edit one record: buttons, key field mode, saving,
 * focus and window position. Both saving buttons go through SaveShowingMessages, which calls the
 * derived Save and turns messages or exceptions into one box; success then closes the dialog or
 * readies it for another record. A derived class must call SetKeyField before SetModifyMode, or
 * the key field is not switched.
 */
#include "console/widgets/edit_dialog.h"

#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/widgets/form_placement.h"
#include "console/widgets/help.h"
#include "console/widgets/message_boxes.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TEditDialog", aText); }

}  // namespace

TEditDialog::TEditDialog(QWidget* aOwner, IConsoleClient* aService, const TEditDialogOptions& aOptions)
    : QDialog(aOwner), FService(aService), FOptions(aOptions) {
  setObjectName(aOptions.FormName);
  setWindowTitle(aOptions.Caption);
  setProperty("HelpContext", aOptions.HelpContext);
  setMinimumSize(aOptions.MinSize);
  resize(aOptions.MinSize);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  bOK = new QPushButton(Tr("&OK"), this);
  bOK->setObjectName(QStringLiteral("bOK"));
  bOK->setDefault(true);
  bAdd = new QPushButton(Tr("OK and &add new"), this);
  bAdd->setObjectName(QStringLiteral("bAdd"));
  // Without this, Enter would press this button instead of "&OK" while it has the focus.
  bAdd->setAutoDefault(false);
  bAdd->setVisible(aOptions.HasAddNew);
  bCancel = new QPushButton(Tr("Cancel"), this);
  bCancel->setObjectName(QStringLiteral("bCancel"));
  bCancel->setAutoDefault(false);
  bHelp = new QPushButton(Tr("&Help"), this);
  bHelp->setObjectName(QStringLiteral("bHelp"));
  bHelp->setAutoDefault(false);
  bHelp->setVisible(HelpAvailable());

  connect(bOK, &QPushButton::clicked, this, [this] { OKClicked(); });
  connect(bAdd, &QPushButton::clicked, this, [this] { AddNewClicked(); });
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Reads the dialog's own copy of the options, since aOptions may be gone by the time of a click.
  connect(bHelp, &QPushButton::clicked, this, [this] { ShowHelp(FOptions.HelpContext); });

  FBody = new QVBoxLayout;
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bHelp);
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bAdd);
  buttons->addWidget(bCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(FBody, 1);
  layout->addLayout(buttons);
}

void TEditDialog::SetModifyMode(bool aModify) {
  FModifyMode = aModify;
  if (FKey) {
    FKey->setReadOnly(aModify);
    FKey->setEnabled(!aModify);
  }
}

// Does nothing when the mode has no field to offer.
void TEditDialog::FocusFirstField() {
  QWidget* field = FModifyMode ? FirstModifyField() : FKey;
  if (field) field->setFocus(Qt::OtherFocusReason);
}

bool TEditDialog::SaveShowingMessages() {
  QString messages;
  try {
    messages = Save();
  } catch (const ECallAbandoned&) {
    return false;  // cancelled, or a loss told already: the dialog stays as it is
  } catch (const std::exception& e) {
    messages = QString::fromUtf8(e.what());
  }
  if (messages.isEmpty()) return true;
  // Trimming removes the line break that ends the last message.
  ErrorBox(this, messages.trimmed());
  return false;
}

bool TEditDialog::OKClicked() {
  if (!SaveShowingMessages()) return false;
  accept();
  return true;
}

bool TEditDialog::AddNewClicked() {
  if (!SaveShowingMessages()) return false;
  ClearFields();
  // The key field must be enabled again before FocusFirstField, as a disabled widget cannot take
  // the focus.
  SetModifyMode(false);
  FocusFirstField();
  return true;
}

void TEditDialog::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  // Position and first focus are set once, so showing the dialog again disturbs neither.
  if (FPlaced) return;
  FPlaced = true;
  try {
    GetFormPos(*this);
  } catch (const std::exception&) {
    // Without settings the dialog opens where Qt puts it.
  }
  FocusFirstField();
}

// Accepting and rejecting both pass here, so the position is stored either way.
void TEditDialog::done(int aResult) {
  try {
    SaveFormPos(*this);
  } catch (const std::exception&) {
    // The dialog closes even when its position cannot be stored.
  }
  QDialog::done(aResult);
}

}  // namespace vlm
