#pragma once

#include "console/widgets/busy_cursor.h"
#include "console/widgets/grid.h"

#include <QDialog>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;
class QTimer;
class QVBoxLayout;

namespace vlm {

class IConsoleClient;

// The answer to an error box of a command that runs once per selected row.
enum class TBatchAnswer { OK, Abort, Ignore };

// A warning with "Yes" and "No"; true for "Yes".
bool AskWarningYesNo(QWidget* aParent, const QString& aText);
// An error box with "OK", "Abort" and "Ignore".
TBatchAnswer ErrorBoxOKAbortIgnore(QWidget* aParent, const QString& aText);

// The errors of one run of a command over the selected rows: each is shown with
// OK, Abort and Ignore; Abort ends the run, Ignore shows no further boxes of it.
class TBatchErrors {
 public:
  explicit TBatchErrors(QWidget* aParent) : FParent(aParent) {}
  // Reports one error; false when the run is to stop.
  bool Report(const QString& aText);
  bool Aborted() const { return FAborted; }

 private:
  QWidget* FParent;
  bool FIgnore = false;
  bool FAborted = false;
};

// One entry of a popup sub-menu: a name and its description.
struct TPopupChoice {
  std::string Name;
  std::string Description;
};

// Adds a sub-menu with one item per choice, captioned "name (description)" or the name
// alone; choosing an item runs aCommand with the name (failures shown in an error box).
QMenu* AddChoiceMenu(QWidget* aWindow, QMenu& aMenu, const QString& aCaption, const QString& aObjectName,
                     const std::vector<TPopupChoice>& aChoices, std::function<void(const QString&)> aCommand);

// Runs a command of a window; a failure of the service connection is shown in an
// error box instead of leaving the event handler.
void RunGuarded(QWidget* aParent, const std::function<void()>& aCommand);

// A hint listing names: aHeading (with the count filled in) followed by the first five
// names separated by ", " and ", ..." when there are more; aNone when there are none.
// The line ends with CR LF.
QString NamesHintLine(const std::vector<std::string>& aNames, const QString& aHeading, const QString& aNone);

// What differs between the list windows.
struct TListWindowOptions {
  QString FormName;  // component name of the window ("fUsers")
  QString GridName;  // component name of its grid ("sUsers")
  QString Caption;
  int HelpContext = 0;
  QSize MinSize{720, 339};
  bool CanAdd = true;
  bool CanModify = true;  // also the double-click on a row
  bool CanDelete = true;
  bool GridHints = false;  // KeyHint over the key column
  bool Maximizable = true;
};

// The list window every management list of the console is built on: one grid of
// records whose key is in column 1, the commands Refresh (F5), Add (Ins), Modify,
// Delete (Del), Export and OK, a popup menu that shows or hides columns, and the
// grid's layout and the window's position kept in the console settings under the
// grid key "<window>.<grid>".
//
// A derived window sets the grid model in its constructor and implements FetchList
// and the delete method and texts; Add and Modify open its edit dialog.
//
// Above the grid a quick filter box keeps the loaded rows that contain what is typed;
// the commands act on the rows shown. The window's status bar counts the rows ("12
// rows", "3 of 12 rows").
//
// Enter on the grid opens the selected row as a double-click does (Modify) and never
// closes the window. The delete question defaults to "No". For a login that is not an
// administrator's, Add, Modify, Delete, the window's own popup items and the key hints
// are not offered: the commands are disabled with a tooltip that says why.
class TListWindow : public QDialog {
  Q_OBJECT
 public:
  TListWindow(QWidget* aOwner, IConsoleClient* aService, const TListWindowOptions& aOptions);
  ~TListWindow() override;

  const TListWindowOptions& Options() const { return FOptions; }
  IConsoleClient* Service() const { return FService; }
  TGridView* Grid() const { return FGrid; }
  QMenu* Popup() const { return FPopup; }
  // "<window>.<grid>": the key of the grid's settings and export choices.
  QString GridKey() const;

  // Loads the list and selects aKey, or the key that was selected before. The empty
  // list is told with "No data was returned" when aTellEmpty is set. Returns false
  // when the load failed (the failure has been shown).
  bool LoadList(bool aTellEmpty = true, const std::optional<QString>& aKey = std::nullopt);

  // Rows shown: those the quick filter keeps.
  int RowCount() const;
  // Applies the quick filter box's text at once (typing applies it after a short pause).
  void ApplyQuickFilter();
  // "N rows" or "N of M rows".
  QString RowCountText() const;
  // The key (column 1) of a row of the grid's current order.
  QString KeyAt(int aViewRow) const;
  // Keys of the selected rows in the grid's order.
  QStringList SelectedKeys() const;
  // Source rows (model rows) of the selected rows in the grid's order.
  QList<int> SelectedSourceRows() const;
  // The key of the current selected row, or empty.
  QString SelectedKey() const;
  // Selects the row with exactly this key (case-sensitive); false when there is none.
  bool SelectKey(const QString& aKey);
  // Selects the rows with these keys.
  void SelectKeys(const QStringList& aKeys);

  // The commands. Delete asks first; Add and Modify reload and select what the
  // edit dialog saved.
  void DeleteSelected();
  void AddClicked();
  void ModifyClicked();
  void ExportClicked();
  void UpdateActions();

  // The hint over a key, for windows with grid hints.
  virtual QString KeyHint(const QString& aKey);
  // The login may change records (its role is the administrator's).
  bool Administrator() const;

  QAction* aRefresh = nullptr;
  QAction* aAdd = nullptr;
  QAction* aModify = nullptr;
  QAction* aDelete = nullptr;
  QAction* aExport = nullptr;
  QAction* aOK = nullptr;
  // "Show <secret columns>" in the popup of a grid with secrets (built when shown).
  QAction* aShowSecrets = nullptr;
  QPushButton* bRefresh = nullptr;
  QPushButton* bAdd = nullptr;
  QPushButton* bModify = nullptr;
  QPushButton* bDelete = nullptr;
  QPushButton* bExport = nullptr;
  QPushButton* bOK = nullptr;
  QPushButton* bHelp = nullptr;
  QLineEdit* eQuickFilter = nullptr;
  QStatusBar* sbStatus = nullptr;
  QLabel* lRowCount = nullptr;

 protected:
  // Sets the grid's model (owned by the window).
  void SetGridModel(TGridModel* aModel);
  // Asks the service for the list and puts it into the model; failures propagate.
  virtual void FetchList() = 0;
  // Deletes one record on the service; its answer is not looked at.
  virtual void DeleteKey(const QString& aKey) = 0;
  virtual QString DeleteQuestion(const QString& aKey) const = 0;
  virtual QString DeleteManyQuestion(int aCount) const = 0;
  // Open the edit dialog; return the key saved, or empty.
  virtual QString AddRecord() { return QString(); }
  virtual QString ModifyRecord(int /*aSourceRow*/) { return QString(); }
  // Adds the window's own popup items below the column items; called on show.
  virtual void AddPopupItems(QMenu& /*aMenu*/) {}
  // Column-chooser entries per sub-menu, grouped by header (see BuildColumnChooser);
  // 0, the default, lists them all in the popup itself.
  void SetColumnChooserGroup(int aGroupSize) { FColumnChooserGroup = aGroupSize; }
  // The time column of a log: with no layout stored yet the grid shows it newest first.
  void SetNewestFirstColumn(const QString& aName) { FNewestFirstColumn = aName; }
  // Adds a button to the button row, left of OK.
  QPushButton* AddButton(QAction* aAction);
  QAction* MakeAction(const QString& aCaption, const QKeySequence& aShortcut = {});

  void showEvent(QShowEvent* aEvent) override;
  void done(int aResult) override;
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

  IConsoleClient* FService;

 private:
  void Prepare();
  void BuildPopup();
  void UpdateRowCount();

  TListWindowOptions FOptions;
  TGridView* FGrid = nullptr;
  TGridModel* FModel = nullptr;
  QMenu* FPopup = nullptr;
  QHBoxLayout* FButtons = nullptr;
  QTimer* FQuickFilterPause = nullptr;
  int FFixedButtons = 0;
  int FColumnChooserGroup = 0;
  QString FNewestFirstColumn;
  bool FPrepared = false;
  bool FStateRestored = false;
};

}  // namespace vlm
