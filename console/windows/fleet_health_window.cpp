/*
 * Shows computer and profile pairs with their health state in a grid, narrows them by a state
 * filter and opens the runs of a chosen pair. FetchList asks the service and keeps the answer in
 * FLoaded; ApplyStateFilter copies the matching records from there into the grid model, so a new
 * filter choice needs no new request. The kStates table supplies captions, mark levels, sort rank
 * and filter entries, which ties its order to THealthFilter. The constructor restores the last
 * filter choice before it connects the filter's signal, and done stores the choice again.
 */
#include "console/windows/fleet_health_window.h"

#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/client/display_texts.h"
#include "console/widgets/grid_marks.h"
#include "console/windows/history_window.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace vlm {

namespace {

// The context has to be the one used in the QT_TRANSLATE_NOOP entries below, or their captions are
// not found among the translations.
QString Tr(const char* aText) { return QCoreApplication::translate("TfFleetHealth", aText); }

// The states as the service names them, from the gravest; the index is the sort rank
// from the top.
struct TStateInfo {
  // Compared exactly, upper and lower case included, with the text the service sends.
  const char* Name;
  // Kept untranslated; Tr looks it up at each use, so the constexpr table does not depend on the
  // language.
  const char* Caption;
  // HealthFilterKeeps compares this with >=, so it relies on the ESL_ levels rising with gravity.
  int Level;
};
// Moving a row changes the sort order and the filter captions, and breaks the match with the
// enumerators Failing to OK in THealthFilter.
constexpr std::array<TStateInfo, 5> kStates = {{
    {"failing", QT_TRANSLATE_NOOP("TfFleetHealth", "Failing"), ESL_Error},
    {"overdue", QT_TRANSLATE_NOOP("TfFleetHealth", "Overdue"), ESL_Warning},
    {"anomalous", QT_TRANSLATE_NOOP("TfFleetHealth", "Anomalous"), ESL_Warning},
    {"learning", QT_TRANSLATE_NOOP("TfFleetHealth", "Learning"), ESL_Info},
    {"ok", QT_TRANSLATE_NOOP("TfFleetHealth", "OK"), ESL_Info},
}};

// The place of a state in kStates; a state the console does not know ranks below all.
size_t StateIndex(const std::string& aState) {
  // When nothing matches, find_if gives end(), which turns into the index 5, the table's size.
  // Callers that read the table have to test for that first.
  const auto it = std::find_if(kStates.begin(), kStates.end(), [&](const TStateInfo& s) { return aState == s.Name; });
  return static_cast<size_t>(it - kStates.begin());
}

// The gravity a state sorts by: 5 for failing down to 1 for ok, 0 for an unknown one.
qint64 StateGravity(const std::string& aState) { return static_cast<qint64>(kStates.size() - StateIndex(aState)); }

constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;

}  // namespace

// An unknown state has no entry to translate, so the service's own word is shown.
QString HealthStateText(const std::string& aState) {
  const size_t i = StateIndex(aState);
  return i < kStates.size() ? Tr(kStates[i].Caption) : QString::fromStdString(aState);
}

// An unknown state gets ESL_Info, so it neither looks like trouble nor passes the trouble filter.
int HealthStateLevel(const std::string& aState) {
  const size_t i = StateIndex(aState);
  return i < kStates.size() ? kStates[i].Level : ESL_Info;
}

// The position of each caption has to equal the value of its THealthFilter enumerator, because
// ApplyStateFilter casts the combo box index to that type.
QStringList HealthFilterCaptions() {
  QStringList captions{Tr("All"), Tr("Failing, overdue or anomalous")};
  for (const TStateInfo& state : kStates) captions << Tr(state.Caption);
  return captions;
}

// For a single state the enumerator is turned into a table index: Overdue is 3 and Failing is 2,
// so 3 - 2 = 1, the place of "overdue" in kStates. An unknown state has the index 5, while OK
// gives only 4, so such a pair shows under All alone.
bool HealthFilterKeeps(THealthFilter aFilter, const std::string& aState) {
  switch (aFilter) {
    case THealthFilter::All:
      return true;
    case THealthFilter::Trouble:
      return HealthStateLevel(aState) >= ESL_Warning;
    default:
      // The entries after "All" and the trouble entry are the states in kStates' order.
      return StateIndex(aState) == static_cast<size_t>(aFilter) - static_cast<size_t>(THealthFilter::Failing);
  }
}

// Times count in days, and a value up to 1.0 is taken as "no time". With a last success 3.5 days
// ago and an interval of 1440 minutes the sum is 3.5 + 1 = 4.5, rounded up to 5 days. With neither
// time set only the interval counts, and a time in the future still gives at least 1.
int HealthHistoryDays(const FleetHealthStructRecord& aPair, TDateTime aNowUTC) {
  TDateTime from = aPair.LastSuccessTime > 1.0 ? aPair.LastSuccessTime : aPair.LastRunTime;
  if (from <= 1.0) from = aNowUTC;
  const double days = aNowUTC - from + std::max(aPair.ExpectedIntervalMins, 0) / (24.0 * 60.0);
  // At most about 27 years: the amount box takes a whole number of days.
  return static_cast<int>(std::clamp(std::ceil(days), 1.0, 9999.0));
}

// ---- TFleetHealthGridModel ----

TFleetHealthGridModel::TFleetHealthGridModel(QObject* aParent) : TRecordGridModel<FleetHealthStructRecord>(aParent) {
  using R = FleetHealthStructRecord;
  SetHeader(ColumnOf(QStringLiteral("ComputerName")), Tr("Computer"));
  SetHeader(ColumnOf(QStringLiteral("ProfileName")), Tr("Profile"));
  // The cell carries the gravity beside the caption, so that sorting follows it and not the
  // alphabet or the language.
  SetColumn(QStringLiteral("State"), Tr("State"), TGridSort::Object, [](const R& r) {
    return TGridCell{HealthStateText(r.State), StateGravity(r.State), {}};
  });
  // Kept in minutes; shown readable, exported in seconds like every duration column.
  SetColumn(
      QStringLiteral("ExpectedIntervalMins"), Tr("Expected Interval"), TGridSort::Object,
      [](const R& r) {
        // Widened before the multiplication, as a large number of minutes times 60 could overflow
        // an int. A day of 1440 minutes gives 86400.
        const qint64 seconds = static_cast<qint64>(r.ExpectedIntervalMins) * 60;
        return TGridCell{QString::number(seconds), seconds, {}};
      },
      kRight);
  SetFormat(ColumnOf(QStringLiteral("ExpectedIntervalMins")), TGridFormat::Duration);
  SetHeader(ColumnOf(QStringLiteral("LastRunTime")), Tr("Last Run"));
  SetHeader(ColumnOf(QStringLiteral("LastSuccessTime")), Tr("Last Success"));
  SetHeader(ColumnOf(QStringLiteral("FailedInARow")), Tr("Failed in a Row"));
  SetHeader(ColumnOf(QStringLiteral("RunsSeen")), Tr("Runs Seen"));
  SetColumn(QStringLiteral("LastRunResult"), Tr("Last Result"), TGridSort::TextNoCase, [](const R& r) {
    return TGridCell{RunResultText(r.LastRunResult), {}, {}};
  });
  SetHeader(ColumnOf(QStringLiteral("Reason")), Tr("Reason"));
  // Looked up once here, since views call data() very often.
  FStateColumn = ColumnOf(QStringLiteral("State"));
}

// The mark of the state comes first; where TroubleMark has nothing for this column and role, the
// base class answers. The row is checked before Record is called with it.
QVariant TFleetHealthGridModel::data(const QModelIndex& aIndex, int aRole) const {
  if (aIndex.isValid() && aIndex.row() < rowCount()) {
    const QVariant mark =
        TroubleMark(aIndex.column(), FStateColumn, aRole, HealthStateLevel(Record(aIndex.row()).State));
    if (mark.isValid()) return mark;
  }
  return TRecordGridModel<FleetHealthStructRecord>::data(aIndex, aRole);
}

// ---- TfFleetHealth ----

TfFleetHealth::TfFleetHealth(QWidget* aOwner, IConsoleClient* aService)
    : TListWindow(aOwner, aService,
                  TListWindowOptions{.FormName = QStringLiteral("fFleetHealth"),
                                     .GridName = QStringLiteral("sFleetHealth"),
                                     .Caption = Tr("Fleet Health"),
                                     .HelpContext = 2300,
                                     .CanAdd = false,
                                     .CanModify = false,
                                     .CanDelete = false}) {
  // Until the administrator sorts otherwise, the gravest states come first.
  SetNewestFirstColumn(QStringLiteral("State"));
  resize(1000, 480);
  FModel = new TFleetHealthGridModel(this);
  SetGridModel(FModel);

  cbState = new QComboBox(this);
  cbState->setObjectName(QStringLiteral("cbState"));
  cbState->addItems(HealthFilterCaptions());
  auto* stateLabel = new QLabel(Tr("&State"), this);
  stateLabel->setBuddy(cbState);
  lLimit = new QLabel(this);
  lLimit->setObjectName(QStringLiteral("lLimit"));
  lLimit->setVisible(false);
  auto* filters = new QHBoxLayout;
  filters->addWidget(stateLabel);
  filters->addWidget(cbState);
  filters->addStretch();
  // The cast relies on the base window having a QVBoxLayout. The filter row goes on top and the
  // limit label directly below it.
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  layout->insertLayout(0, filters);
  layout->insertWidget(1, lLimit);

  aShowHistory = MakeAction(Tr("&History"));
  aShowHistory->setObjectName(QStringLiteral("aShowHistory"));
  AddButton(aShowHistory)->setObjectName(QStringLiteral("bShowHistory"));
  connect(aShowHistory, &QAction::triggered, this, [this] { ShowSelectedHistory(); });
  // The view's row is not the model's row once the grid is sorted, so SourceRow translates it.
  connect(Grid(), &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& aIndex) {
    if (aIndex.isValid()) ShowHistory(Grid()->SourceRow(aIndex.row()));
  });
  // Has to follow SetGridModel, because a Qt view gets a new selection model together with a new
  // model.
  connect(Grid()->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfFleetHealth::UpdateShowHistory);
  // A model reset clears the selection without emitting selectionChanged, so the action would
  // otherwise stay enabled with nothing selected.
  connect(FModel, &QAbstractItemModel::modelReset, this, &TfFleetHealth::UpdateShowHistory);
  UpdateShowHistory();

  // The state filter as it was last time; read before the first load.
  int state = 0;
  try {
    state = TConsoleSettings().GetFilterValue(*this, QStringLiteral("cbState"), 0);
  } catch (const std::exception&) {
    // Without settings the filter shows every pair.
  }
  // A stored index outside the entries falls back to 0, which is "All".
  cbState->setCurrentIndex(state >= 0 && state < cbState->count() ? state : 0);
  // Connected after the index is restored, so that restoring does not run the filter before a
  // load.
  connect(cbState, &QComboBox::currentIndexChanged, this, &TfFleetHealth::ApplyStateFilter);
}

bool TfFleetHealth::ShowForm(QWidget* aOwner, IConsoleClient* aService) {
  TfFleetHealth form(aOwner, aService);
  return form.exec() == QDialog::Accepted;
}

void TfFleetHealth::FetchList() {
  FleetHealthArray list = ConnectedService(FService).GetFleetHealth(MaxRecords);
  std::vector<FleetHealthStructRecord>& records = list.Items();
  // A cut list ends with an extra record that is no pair; its Reason holds the marker. It is
  // removed before the records are stored, or it would appear as a row.
  const bool cut = !records.empty() && records.back().Reason == kLimitMarker;
  if (cut) records.pop_back();
  lLimit->setText(cut ? Tr("Only the first %1 pairs are shown.").arg(MaxRecords) : QString());
  lLimit->setVisible(cut);
  FLoaded = std::move(records);
  ApplyStateFilter();
}

void TfFleetHealth::ApplyStateFilter() {
  // The index is -1 when the box has no current entry; that counts as "All".
  const auto filter = static_cast<THealthFilter>(std::max(cbState->currentIndex(), 0));
  std::vector<FleetHealthStructRecord> kept;
  // Copied and not moved, as FLoaded must stay whole for the next filter choice.
  std::copy_if(FLoaded.begin(), FLoaded.end(), std::back_inserter(kept),
               [filter](const FleetHealthStructRecord& r) { return HealthFilterKeeps(filter, r.State); });
  // Read before SetRecords, since replacing the records loses the selection.
  const QString key = SelectedKey();
  FModel->SetRecords(std::move(kept));
  if (!key.isEmpty()) SelectKey(key);
}

void TfFleetHealth::UpdateShowHistory() { aShowHistory->setEnabled(SelectedSourceRows().size() == 1); }

void TfFleetHealth::ShowSelectedHistory() {
  const QList<int> rows = SelectedSourceRows();
  if (rows.size() == 1) ShowHistory(rows.constFirst());
}

void TfFleetHealth::ShowHistory(int aSourceRow) {
  if (aSourceRow < 0 || aSourceRow >= FModel->rowCount()) return;
  // A copy, so the values hold while the modal History window runs, whatever becomes of the
  // model's records.
  const FleetHealthStructRecord pair = FModel->Record(aSourceRow);
  RunGuarded(this, [&] {
    TfHistory::ShowFiltered(this, FService, QString::fromStdString(pair.ComputerName),
                            QString::fromStdString(pair.ProfileName), HealthHistoryDays(pair, NowUTC()));
  });
}

void TfFleetHealth::done(int aResult) {
  try {
    TConsoleSettings().SaveFilterValue(*this, QStringLiteral("cbState"), cbState->currentIndex());
  } catch (const std::exception&) {
    // The window closes even when its filter cannot be stored.
  }
  TListWindow::done(aResult);
}

// The key is consumed even when ShowSelectedHistory does nothing because no row or several rows
// are selected. Qt::Key_Enter is the one on the keypad.
bool TfFleetHealth::eventFilter(QObject* aWatched, QEvent* aEvent) {
  if (aWatched == Grid() && aEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(aEvent)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // Enter opens the pair's runs as a double-click does; it does not close the window.
      ShowSelectedHistory();
      return true;
    }
  }
  return TListWindow::eventFilter(aWatched, aEvent);
}

}  // namespace vlm
