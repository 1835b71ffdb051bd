/*
 * Lists the run history that the service selects by age, user and profile, and can have it deleted
 * by the same filters. FetchList refills the name lists, queries the service, drops the records of
 * other computers itself and fills the grid under a progress dialog. FDeleteListedAllowed guards
 * the delete: a load sets it when rows are shown and no computer is given, since DeleteHistory
 * takes no computer, and a changed filter clears it. ShowFiltered opens the window with preset
 * filters and clears FKeepFilters, so that done does not store them.
 */
#include "console/windows/history_window.h"

#include "console/widgets/busy_cursor.h"
#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/widgets/message_boxes.h"
#include "console/widgets/progress_dialog.h"
#include "console/windows/status_windows.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TfHistory", aText); }

// The box is editable, so a name missing from the list can be typed too; NoInsert keeps such a
// text from becoming an entry. The empty first entry lets the user clear the filter from the list.
QComboBox* MakeNameList(QWidget* aParent, const char* aName) {
  auto* box = new QComboBox(aParent);
  box->setObjectName(QLatin1String(aName));
  box->setEditable(true);
  box->setInsertPolicy(QComboBox::NoInsert);
  box->setMinimumWidth(150);
  box->addItem(QString());
  return box;
}

// Replaces a name list's entries with an empty first entry and the names, keeping the
// text typed.
void FillNames(QComboBox* aBox, const QStringList& aNames) {
  // Saved first, because clear() also empties the edit field of an editable box.
  const QString typed = aBox->currentText();
  // Without the block, clearing and refilling would emit editTextChanged and run the handlers for
  // a changed filter, though the text ends up the same.
  const QSignalBlocker block(aBox);
  aBox->clear();
  aBox->addItem(QString());
  aBox->addItems(aNames);
  aBox->setEditText(typed);
}

}  // namespace

// Reports progress before the model is touched and then sets the records in one go. With 25
// records aProgress is called for rows 10 and 20; if it returns false at 20, the first 20 are
// kept. Fewer than 10 records, or an empty aProgress, mean no call at all and everything is kept.
// Returns the number of rows filled.
int FillHistoryGrid(THistoryGridModel& aModel, std::vector<HistoryStructRecord> aRecords,
                    const std::function<bool(int aRow, int aTotal)>& aProgress) {
  const int total = static_cast<int>(aRecords.size());
  int filled = total;
  for (int row = 10; row <= total && aProgress; row += 10) {
    if (!aProgress(row, total)) {
      filled = row;
      break;
    }
  }
  aRecords.resize(static_cast<size_t>(filled));
  aModel.SetRecords(std::move(aRecords));
  return filled;
}

// Compares the whole name without regard to case, so a part of a name matches nothing. An empty
// name keeps all records.
void FilterHistoryByComputer(std::vector<HistoryStructRecord>& aRecords, const QString& aComputer) {
  if (aComputer.isEmpty()) return;
  std::erase_if(aRecords, [&](const HistoryStructRecord& r) {
    return QString::fromStdString(r.ComputerName).compare(aComputer, Qt::CaseInsensitive) != 0;
  });
}

TfHistory::TfHistory(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{.FormName = QStringLiteral("fHistory"),
                                     .GridName = QStringLiteral("sGrid"),
                                     .Caption = Tr("History"),
                                     .HelpContext = 1300,
                                     .CanAdd = false,
                                     .CanModify = false,
                                     .CanDelete = false}) {
  // 58 columns: the chooser groups them by header in sub-menus of 15.
  SetColumnChooserGroup(15);
  SetNewestFirstColumn(QStringLiteral("ThreadStartTime"));
  resize(1000, 560);
  FModel = new THistoryGridModel(this);
  SetGridModel(FModel);

  eTimeOffset = new QLineEdit(this);
  eTimeOffset->setObjectName(QStringLiteral("eTimeOffset"));
  eTimeOffset->setAlignment(Qt::AlignRight);
  eTimeOffset->setFixedWidth(70);
  // The pattern also accepts an empty text and 0; the editingFinished handler below turns an
  // amount that is not positive into 1.
  eTimeOffset->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), eTimeOffset));
  cbTimeOffsetType = new QComboBox(this);
  cbTimeOffsetType->setObjectName(QStringLiteral("cbTimeOffsetType"));
  // The index of this box is cast to ETimeLevel for the service, so the captions have to come in
  // the order of that enum.
  cbTimeOffsetType->addItems(TimeUnitCaptions());
  cbUser = MakeNameList(this, "cbUser");
  cbProfile = MakeNameList(this, "cbProfile");
  cbComputer = new QLineEdit(this);
  cbComputer->setObjectName(QStringLiteral("cbComputer"));
  cbComputer->setMinimumWidth(150);

  auto labelled = [this](const QString& aCaption, QWidget* aBuddy) {
    auto* label = new QLabel(aCaption, this);
    label->setBuddy(aBuddy);
    return label;
  };
  auto* filters = new QHBoxLayout;
  filters->addWidget(labelled(Tr("&Amount"), eTimeOffset));
  filters->addWidget(eTimeOffset);
  filters->addWidget(cbTimeOffsetType);
  filters->addSpacing(12);
  filters->addWidget(labelled(Tr("&User"), cbUser));
  filters->addWidget(cbUser, 1);
  filters->addWidget(labelled(Tr("&Profile"), cbProfile));
  filters->addWidget(cbProfile, 1);
  filters->addWidget(labelled(Tr("Computer"), cbComputer));
  filters->addWidget(cbComputer, 1);
  static_cast<QVBoxLayout*>(layout())->insertLayout(0, filters);

  aDeleteListed = MakeAction(Tr("&Delete"));
  aDeleteListed->setObjectName(QStringLiteral("aDeleteListed"));
  aDeleteListed->setEnabled(false);
  AddButton(aDeleteListed)->setObjectName(QStringLiteral("bDeleteListed"));
  connect(aDeleteListed, &QAction::triggered, this, [this] { RunGuarded(this, [this] { DeleteListed(); }); });

  // The filters as they were last time; read before the first load.
  QString amount = QStringLiteral("12");
  int unit = ETL_Hours;
  try {
    const TConsoleSettings settings;
    amount = settings.GetFilterValue(*this, QStringLiteral("eTimeOffset"), amount);
    unit = settings.GetFilterValue(*this, QStringLiteral("cbTimeOffsetType"), unit);
    cbUser->setEditText(settings.GetFilterValue(*this, QStringLiteral("cbUser"), QString()));
    cbProfile->setEditText(settings.GetFilterValue(*this, QStringLiteral("cbProfile"), QString()));
    cbComputer->setText(settings.GetFilterValue(*this, QStringLiteral("cbComputer"), QString()));
  } catch (const std::exception&) {
    // Without settings the filters keep their defaults.
  }
  eTimeOffset->setText(amount);
  // A stored unit outside the entries falls back to hours, the same as the default.
  cbTimeOffsetType->setCurrentIndex(unit >= 0 && unit < cbTimeOffsetType->count() ? unit : ETL_Hours);

  // A delete removes exactly what the service selected for the filters of the last
  // load, so any change of them disables it until the next load.
  const auto disableDelete = [this] {
    // The flag is cleared along with the action; otherwise emptying the quick filter would enable
    // the delete again for filters that were never loaded.
    FDeleteListedAllowed = false;
    aDeleteListed->setEnabled(false);
  };
  connect(eTimeOffset, &QLineEdit::textChanged, aDeleteListed, disableDelete);
  connect(cbTimeOffsetType, &QComboBox::currentIndexChanged, aDeleteListed, disableDelete);
  connect(cbUser, &QComboBox::editTextChanged, aDeleteListed, disableDelete);
  connect(cbProfile, &QComboBox::editTextChanged, aDeleteListed, disableDelete);
  connect(cbComputer, &QLineEdit::textChanged, aDeleteListed, disableDelete);
  // Nor does it follow the quick filter: while that hides rows, the delete is off.
  connect(eQuickFilter, &QLineEdit::textChanged, aDeleteListed, [this](const QString& aText) {
    // The quick filter leaves FDeleteListedAllowed as it is, so emptying it brings the delete back
    // without a new load. Spaces alone count as empty.
    aDeleteListed->setEnabled(FDeleteListedAllowed && aText.trimmed().isEmpty());
  });
  connect(eTimeOffset, &QLineEdit::editingFinished, this, [this] {
    // An amount that cannot be read counts as 0 here and is replaced as well.
    if (FilterAmount(eTimeOffset->text()).value_or(0) <= 0) eTimeOffset->setText(QStringLiteral("1"));
  });
}

bool TfHistory::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfHistory form(aOwner, aService);
  return form.exec() == QDialog::Accepted;
}

// The constructor has already put the stored filters into the fields, so each of them is
// overwritten here, before exec shows the window.
bool TfHistory::ShowFiltered(QWidget* aOwner, IConsoleClient* aService, const QString& aComputer,
                             const QString& aProfile, int aDays) {
  TfHistory form(aOwner, aService);
  form.FKeepFilters = false;
  form.eTimeOffset->setText(QString::number(std::max(aDays, 1)));
  form.cbTimeOffsetType->setCurrentIndex(ETL_Days);
  // Emptied on purpose: a user name restored from the settings would hide the runs of other users.
  form.cbUser->setEditText(QString());
  form.cbProfile->setEditText(aProfile);
  form.cbComputer->setText(aComputer);
  return form.exec() == QDialog::Accepted;
}

// When the text gives no amount, 1 is also written into the field, so that it shows what the query
// really uses.
int TfHistory::Amount() {
  const std::optional<int> amount = FilterAmount(eTimeOffset->text());
  if (amount) return *amount;
  eTimeOffset->setText(QStringLiteral("1"));
  return 1;
}

// Runs with each load, so users and profiles added in the meantime appear in the lists, while
// FillNames keeps what was typed.
void TfHistory::RefillNames() {
  IConsoleClient& service = ConnectedService(FService);
  const UserArray userList = service.GetUsernames();
  QStringList users;
  for (const UserStructRecord& user : userList) users << QString::fromStdString(user.Username);
  FillNames(cbUser, users);
  const ProfileArray profileList = service.GetProfileNames();
  QStringList profiles;
  for (const ProfileStructRecord& profile : profileList) profiles << QString::fromStdString(profile.ProfileName);
  FillNames(cbProfile, profiles);
}

void TfHistory::FetchList() {
  // Switched off before the service is called; if one of the calls below throws, the delete stays
  // off for the old rows.
  FDeleteListedAllowed = false;
  aDeleteListed->setEnabled(false);
  IConsoleClient& service = ConnectedService(FService);
  Grid()->setUpdatesEnabled(false);
  // The destructor turns painting on again on every way out, an exception included; without it a
  // failed load would leave the grid frozen.
  struct TResumePainting {
    QWidget* Grid;
    ~TResumePainting() { Grid->setUpdatesEnabled(true); }
  } resume{Grid()};

  RefillNames();
  const int amount = Amount();
  const auto unit = static_cast<ETimeLevel>(cbTimeOffsetType->currentIndex());
  const QString computer = cbComputer->text().trimmed();
  HistoryArray list =
      service.GetHistory(0, amount, unit, cbUser->currentText().toStdString(), cbProfile->currentText().toStdString());
  // GetHistory is given no computer, so that filter is applied to its answer here, before the
  // empty check and the progress total.
  FilterHistoryByComputer(list.Items(), computer);

  if (list.Items().empty()) {
    FModel->SetRecords({});
  } else {
    const QString caption = Tr("Loading history records");
    TProgressDialog progress(this);
    progress.Caption = caption;
    progress.Min = 0;
    progress.Max = static_cast<int>(list.Items().size());
    progress.Execute(this);
    FillHistoryGrid(*FModel, std::move(list.Items()), [&](int aRow, int aTotal) {
      progress.UpdatePosition(aRow, Tr("Processing #") + QString::number(aRow), caption);
      // Once the dialog is no longer active, filling stops at the row just reported.
      return aRow >= aTotal || progress.Active();
    });
  }
  // Counts the model's rows, as the records have been moved out of the list by now. With a
  // computer given the delete stays off, because the service would also remove the runs of the
  // other computers.
  FDeleteListedAllowed = FModel->rowCount() > 0 && computer.isEmpty();
  aDeleteListed->setEnabled(FDeleteListedAllowed && eQuickFilter->text().trimmed().isEmpty());
}

void TfHistory::DeleteListed() {
  if (!AskDeleteYesNo(this, Tr("Are you sure you want to delete all these history records?"))) return;
  {
    // The block ends the busy cursor before LoadList starts, which can bring up a progress dialog
    // of its own.
    const TBusyCursor busy;
    // Reads the fields again instead of remembering the query. That works because a change in one
    // of them since the load has disabled this action.
    ConnectedService(FService).DeleteHistory(Amount(), static_cast<ETimeLevel>(cbTimeOffsetType->currentIndex()),
                                             cbUser->currentText().toStdString(),
                                             cbProfile->currentText().toStdString());
  }
  // Without the reload the grid would go on showing the deleted records.
  LoadList(true);
}

void TfHistory::done(int aResult) {
  // Filters preset by ShowFiltered belong to one pair and must not replace the ones the user last
  // chose.
  if (!FKeepFilters) {
    TListWindow::done(aResult);
    return;
  }
  try {
    TConsoleSettings settings;
    settings.SaveFilterValue(*this, QStringLiteral("eTimeOffset"), eTimeOffset->text());
    settings.SaveFilterValue(*this, QStringLiteral("cbTimeOffsetType"), cbTimeOffsetType->currentIndex());
    settings.SaveFilterValue(*this, QStringLiteral("cbUser"), cbUser->currentText());
    settings.SaveFilterValue(*this, QStringLiteral("cbProfile"), cbProfile->currentText());
    settings.SaveFilterValue(*this, QStringLiteral("cbComputer"), cbComputer->text());
  } catch (const std::exception&) {
    // The window closes even when its filters cannot be stored.
  }
  TListWindow::done(aResult);
}

}  // namespace vlm
