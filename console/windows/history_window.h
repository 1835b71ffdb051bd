#pragma once

#include "console/widgets/history_grid.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <QString>

#include <functional>
#include <vector>

class QComboBox;
class QLineEdit;

namespace vlm {

class TProgressDialog;

// Puts records into the history grid in order, reporting every 10th row to aProgress
// (row number, total); aProgress returns false when the user cancelled, and the fill
// stops with the rows so far. Returns the number of rows filled.
int FillHistoryGrid(THistoryGridModel& aModel, std::vector<HistoryStructRecord> aRecords,
                    const std::function<bool(int aRow, int aTotal)>& aProgress);

// Keeps the records of one computer (ignoring case); an empty name keeps all.
void FilterHistoryByComputer(std::vector<HistoryStructRecord>& aRecords, const QString& aComputer);

// "History": the run reports of a recent time window, filtered by login user, profile
// and computer; exports and deletes them. The delete removes what the service selected,
// so it is off while the computer or the quick filter hides some of that.
class TfHistory : public TListWindow {
  Q_OBJECT
 public:
  TfHistory(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);
  // Opens the window on the runs of one computer and profile of the last aDays days (any
  // login user); these filters are not kept for the next time the window opens.
  static bool ShowFiltered(QWidget* aOwner, IConsoleClient* aService, const QString& aComputer, const QString& aProfile,
                           int aDays);

  // Asks, deletes the records the service selects for the filters of the last load,
  // and loads again.
  void DeleteListed();
  THistoryGridModel* Model() const { return FModel; }

  QLineEdit* eTimeOffset = nullptr;
  QComboBox* cbTimeOffsetType = nullptr;
  QComboBox* cbUser = nullptr;
  QComboBox* cbProfile = nullptr;
  QLineEdit* cbComputer = nullptr;
  QAction* aDeleteListed = nullptr;

 protected:
  void FetchList() override;
  void DeleteKey(const QString&) override {}
  QString DeleteQuestion(const QString&) const override { return QString(); }
  QString DeleteManyQuestion(int) const override { return QString(); }
  void done(int aResult) override;

 private:
  int Amount();
  void RefillNames();

  THistoryGridModel* FModel = nullptr;
  bool FDeleteListedAllowed = false;
  bool FKeepFilters = true;
};

}  // namespace vlm
