#pragma once

#include "common/datetime.h"
#include "console/widgets/grid.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QComboBox;
class QLabel;

namespace vlm {

// The caption of a pair's health state ("Failing", "OK", ...); a state the console does
// not know shows as the service named it.
QString HealthStateText(const std::string& aState);
// How a state is marked in the grid, as a status level: ESL_Error for "failing",
// ESL_Warning for "overdue" and "anomalous", ESL_Info for the others (not marked).
int HealthStateLevel(const std::string& aState);

// What the state filter of the window keeps: every pair, the pairs in trouble (failing,
// overdue or anomalous), or the pairs of one state. The order is the order of the
// filter's entries.
enum class THealthFilter { All, Trouble, Failing, Overdue, Anomalous, Learning, OK };
QStringList HealthFilterCaptions();
bool HealthFilterKeeps(THealthFilter aFilter, const std::string& aState);

// How many days back the History window looks for a pair's runs: from one expected
// interval before its last success (its last run when none succeeded) up to aNowUTC, in
// whole days, at least 1.
int HealthHistoryDays(const FleetHealthStructRecord& aPair, TDateTime aNowUTC);

// The fleet health grid: computer, profile, state, expected interval (readable),
// last run, last success, failed runs in a row, runs seen, last result and reason. The
// state sorts by its gravity and is marked like trouble in the other grids (see
// TroubleMark): failing as an error, overdue and anomalous as a warning.
class TFleetHealthGridModel : public TRecordGridModel<FleetHealthStructRecord> {
 public:
  explicit TFleetHealthGridModel(QObject* aParent = nullptr);
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;

 private:
  int FStateColumn = -1;
};

// "Fleet Health": every computer and profile pair of the run history with the health the
// service learned from its runs, worst first until the administrator sorts otherwise.
// The state filter narrows the loaded pairs without asking the service again; History
// (also a double-click or Enter on a row) opens the History window on the runs of the
// selected pair.
class TfFleetHealth : public TListWindow {
  Q_OBJECT
 public:
  // The most pairs one load shows; a fleet with more shows the first ones and says so.
  static constexpr int kMaxRecords = 50000;

  TfFleetHealth(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  TFleetHealthGridModel* Model() const { return FModel; }
  // Keeps the loaded pairs that the state filter's choice keeps.
  void ApplyStateFilter();
  // Opens the History window on the runs of the pair of a model row.
  void ShowHistory(int aSourceRow);

  QComboBox* cbState = nullptr;
  QLabel* lLimit = nullptr;  // shown when the list was cut at MaxRecords
  QAction* aShowHistory = nullptr;
  int MaxRecords = kMaxRecords;

 protected:
  void FetchList() override;
  void DeleteKey(const QString&) override {}
  QString DeleteQuestion(const QString&) const override { return QString(); }
  QString DeleteManyQuestion(int) const override { return QString(); }
  void done(int aResult) override;
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

 private:
  void ShowSelectedHistory();
  void UpdateShowHistory();

  TFleetHealthGridModel* FModel = nullptr;
  std::vector<FleetHealthStructRecord> FLoaded;
};

}  // namespace vlm
