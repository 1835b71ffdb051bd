/*
 * Implements the common dialog of the list windows: a filter line, a grid, buttons and a status
 * bar around the model passed to SetGridModel. The first show restores the saved layout and loads
 * the rows; loading goes through LoadList, which handles its own failures and brings the selection
 * back. Add, Modify and Delete are actions shared by buttons, shortcuts and double-clicks, and run
 * inside RunGuarded so that an exception ends in an error box. Records are identified by the text
 * of column 1, because row positions change with sorting and filtering.
 */
#include "console/widgets/list_window.h"

#include "console/client/console_client.h"
#include "console/client/console_settings.h"
#include "console/widgets/form_placement.h"
#include "console/widgets/export_data.h"
#include "console/widgets/help.h"
#include "console/widgets/message_boxes.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace vlm {

namespace {

QString Tr(const char* aText) { return QCoreApplication::translate("TListWindow", aText); }

// Keeps a button's enabled state and visibility with its action.
void BindButton(QPushButton* aButton, QAction* aAction) {
  // The state is copied once at the start because the changed signal reports later changes only.
  // The button is the context of that connection, so the connection ends with the button.
  aButton->setEnabled(aAction->isEnabled());
  aButton->setVisible(aAction->isVisible());
  QObject::connect(aButton, &QPushButton::clicked, aAction, &QAction::trigger);
  QObject::connect(aAction, &QAction::changed, aButton, [aButton, aAction] {
    aButton->setEnabled(aAction->isEnabled());
    aButton->setVisible(aAction->isVisible());
  });
}

}  // namespace

// The command receives the bare name, not the caption. Name and command are captured by value
// since the menu items outlive this call, and aWindow as the context drops the connections when
// the window goes.
QMenu* AddChoiceMenu(QWidget* aWindow, QMenu& aMenu, const QString& aCaption, const QString& aObjectName,
                     const std::vector<TPopupChoice>& aChoices, std::function<void(const QString&)> aCommand) {
  QMenu* menu = aMenu.addMenu(aCaption);
  menu->setObjectName(aObjectName);
  for (const TPopupChoice& choice : aChoices) {
    const QString name = QString::fromStdString(choice.Name);
    // Both texts go into one arg call, so a "%2" inside a name is left as it is and not replaced
    // by the description.
    QString caption = choice.Description.empty()
                          ? name
                          : QStringLiteral("%1 (%2)").arg(name, QString::fromStdString(choice.Description));
    // A single ampersand in a menu caption marks the next letter as its shortcut key and
    // disappears; doubled, "R&D" shows as written.
    QAction* action = menu->addAction(caption.replace(u'&', QStringLiteral("&&")));
    action->setData(name);
    QObject::connect(action, &QAction::triggered, aWindow,
                     [aWindow, name, aCommand] { RunGuarded(aWindow, [&] { aCommand(name); }); });
  }
  return menu;
}

bool AskWarningYesNo(QWidget* aParent, const QString& aText) {
  QMessageBox box(QMessageBox::Warning, ApplicationTitle(), aText, QMessageBox::Yes | QMessageBox::No, aParent);
  box.setObjectName(QStringLiteral("messageBox"));
  // A delete asks: pressing Enter without reading keeps the records.
  box.setDefaultButton(QMessageBox::No);
  // Only Yes gives true, so closing the box in another way counts as a refusal.
  return box.exec() == QMessageBox::Yes;
}

TBatchAnswer ErrorBoxOKAbortIgnore(QWidget* aParent, const QString& aText) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle(), aText,
                  QMessageBox::Ok | QMessageBox::Abort | QMessageBox::Ignore, aParent);
  box.setObjectName(QStringLiteral("messageBox"));
  box.setDefaultButton(QMessageBox::Ok);
  switch (box.exec()) {
    case QMessageBox::Abort:
      return TBatchAnswer::Abort;
    case QMessageBox::Ignore:
      return TBatchAnswer::Ignore;
    default:
      return TBatchAnswer::OK;
  }
}

// The result tells the batch whether to go on. Abort and Ignore are remembered: after Abort each
// later call returns false without a box, and after Ignore each later call returns true without
// one. OK covers the current error alone, so with three failures the user sees three boxes when
// answering OK and one when answering Ignore at the first.
bool TBatchErrors::Report(const QString& aText) {
  if (FAborted) return false;
  if (FIgnore) return true;
  switch (ErrorBoxOKAbortIgnore(FParent, aText)) {
    case TBatchAnswer::Abort:
      FAborted = true;
      return false;
    case TBatchAnswer::Ignore:
      FIgnore = true;
      return true;
    case TBatchAnswer::OK:
      return true;
  }
  return true;
}

// Qt does not support exceptions leaving a slot, so slots that may throw run their work through
// here. Only types derived from std::exception are caught.
void RunGuarded(QWidget* aParent, const std::function<void()>& aCommand) {
  try {
    aCommand();
  } catch (const std::exception& e) {
    // Busy cursors are scoped: they are gone by the time the failure arrives here.
    ErrorBox(aParent, QString::fromUtf8(e.what()));
  }
}

// The heading needs a %1 for the full count. Seven names give the heading with 7, the first five
// names and ", ..."; exactly five are listed without the dots. The names are joined on after arg,
// so a percent sign in one of them is not taken for a placeholder.
QString NamesHintLine(const std::vector<std::string>& aNames, const QString& aHeading, const QString& aNone) {
  if (aNames.empty()) return aNone + QStringLiteral("\r\n");
  QStringList shown;
  for (size_t i = 0; i < aNames.size() && i < 5; ++i) shown.append(QString::fromStdString(aNames[i]));
  QString line = aHeading.arg(aNames.size()) + shown.join(QStringLiteral(", "));
  if (aNames.size() > 5) line += QStringLiteral(", ...");
  return line + QStringLiteral("\r\n");
}

// ---- TListWindow ----

TListWindow::TListWindow(QWidget* aOwner, IConsoleClient* aService, const TListWindowOptions& aOptions)
    : QDialog(aOwner), FService(aService), FOptions(aOptions) {
  setObjectName(aOptions.FormName);
  setWindowTitle(aOptions.Caption);
  setProperty("HelpContext", aOptions.HelpContext);
  setMinimumSize(aOptions.MinSize);
  // Takes the larger value in each direction: a minimum size of 900 x 300 opens at 900 x 420.
  resize(aOptions.MinSize.expandedTo(QSize(840, 420)));
  Qt::WindowFlags flags = windowFlags() | Qt::WindowMinMaxButtonsHint;
  if (!aOptions.Maximizable) flags &= ~Qt::WindowMaximizeButtonHint;
  setWindowFlags(flags & ~Qt::WindowContextHelpButtonHint);
  setSizeGripEnabled(true);

  FGrid = new TGridView(this);
  FGrid->setObjectName(aOptions.GridName);
  FGrid->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FGrid->setContextMenuPolicy(Qt::CustomContextMenu);
  // The grid is watched for keys, the two cell viewports for tooltips and the header's viewport
  // for mouse clicks. Qt sends mouse and tooltip events to the viewport of a scroll area, so a
  // filter on the grid alone would miss them.
  FGrid->installEventFilter(this);
  FGrid->viewport()->installEventFilter(this);
  FGrid->FrozenView()->viewport()->installEventFilter(this);
  FGrid->horizontalHeader()->viewport()->installEventFilter(this);
  FPopup = new QMenu(this);
  FPopup->setObjectName(QStringLiteral("pmGrid"));
  // The position arrives in the coordinates of the viewport, not of the grid with its headers,
  // hence the mapping through viewport().
  connect(FGrid, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& aPos) { FPopup->popup(FGrid->viewport()->mapToGlobal(aPos)); });

  aRefresh = MakeAction(Tr("Refresh"), QKeySequence(Qt::Key_F5));
  aRefresh->setObjectName(QStringLiteral("aRefresh"));
  aAdd = MakeAction(Tr("&Add"), QKeySequence(Qt::Key_Insert));
  aAdd->setObjectName(QStringLiteral("aAdd"));
  aModify = MakeAction(Tr("&Modify"));
  aModify->setObjectName(QStringLiteral("aModify"));
  aDelete = MakeAction(Tr("&Delete"), QKeySequence(Qt::Key_Delete));
  aDelete->setObjectName(QStringLiteral("aDelete"));
  aExport = MakeAction(Tr("E&xport"));
  aExport->setObjectName(QStringLiteral("aExport"));
  aOK = MakeAction(Tr("&OK"));
  aOK->setObjectName(QStringLiteral("aOK"));
  aAdd->setVisible(aOptions.CanAdd);
  aModify->setVisible(aOptions.CanModify);
  aDelete->setVisible(aOptions.CanDelete);

  // Needs no RunGuarded, because LoadList catches and reports failures itself.
  connect(aRefresh, &QAction::triggered, this, [this] { LoadList(); });
  connect(aAdd, &QAction::triggered, this, [this] { RunGuarded(this, [this] { AddClicked(); }); });
  connect(aModify, &QAction::triggered, this, [this] { RunGuarded(this, [this] { ModifyClicked(); }); });
  connect(aDelete, &QAction::triggered, this, [this] { RunGuarded(this, [this] { DeleteSelected(); }); });
  connect(aExport, &QAction::triggered, this, &TListWindow::ExportClicked);
  connect(aOK, &QAction::triggered, this, &QDialog::accept);
  connect(FGrid, &QAbstractItemView::doubleClicked, this, [this] {
    // Goes through the action rather than straight to ModifyClicked, so the double-click gets the
    // same guard as the button.
    if (FOptions.CanModify && aModify->isEnabled()) aModify->trigger();
  });

  auto makeButton = [this](QAction* aAction, const char* aName) {
    auto* button = new QPushButton(aAction->text(), this);
    button->setObjectName(QString::fromLatin1(aName));
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // whichever has the focus in place of OK.
    button->setAutoDefault(false);
    BindButton(button, aAction);
    return button;
  };
  bRefresh = makeButton(aRefresh, "bRefresh");
  bAdd = makeButton(aAdd, "bAdd");
  bModify = makeButton(aModify, "bModify");
  bDelete = makeButton(aDelete, "bDelete");
  bExport = makeButton(aExport, "bExport");
  bOK = makeButton(aOK, "bOK");
  bOK->setDefault(true);
  bHelp = new QPushButton(Tr("&Help"), this);
  bHelp->setObjectName(QStringLiteral("bHelp"));
  bHelp->setAutoDefault(false);
  bHelp->setVisible(HelpAvailable());
  connect(bHelp, &QPushButton::clicked, this, [this] { ShowHelp(FOptions.HelpContext); });

  FButtons = new QHBoxLayout;
  for (QPushButton* b : {bRefresh, bAdd, bModify, bDelete, bExport}) FButtons->addWidget(b);
  FButtons->addStretch();
  FButtons->addWidget(bOK);
  FButtons->addWidget(bHelp);
  // The place where AddButton inserts next: behind the five list buttons and in front of the
  // stretch. It has to match the number of buttons added in the loop above.
  FFixedButtons = 5;

  eQuickFilter = new QLineEdit(this);
  eQuickFilter->setObjectName(QStringLiteral("eQuickFilter"));
  eQuickFilter->setPlaceholderText(Tr("Filter the rows shown (Ctrl+F)"));
  eQuickFilter->setClearButtonEnabled(true);
  eQuickFilter->installEventFilter(this);
  auto* findAction = MakeAction(Tr("Filter"), QKeySequence::Find);
  connect(findAction, &QAction::triggered, eQuickFilter, [this] {
    eQuickFilter->setFocus();
    eQuickFilter->selectAll();
  });
  // Filtering a long list on every key would lag behind the typing: the filter
  // follows a short pause.
  FQuickFilterPause = new QTimer(this);
  FQuickFilterPause->setSingleShot(true);
  FQuickFilterPause->setInterval(150);
  connect(FQuickFilterPause, &QTimer::timeout, this, &TListWindow::ApplyQuickFilter);
  // Starting a running timer restarts it, so keys typed 100 ms apart lead to one filter run, 150
  // ms after the last of them.
  connect(eQuickFilter, &QLineEdit::textChanged, FQuickFilterPause, qOverload<>(&QTimer::start));

  sbStatus = new QStatusBar(this);
  sbStatus->setObjectName(QStringLiteral("sbStatus"));
  sbStatus->setSizeGripEnabled(false);
  lRowCount = new QLabel(this);
  lRowCount->setObjectName(QStringLiteral("lRowCount"));
  sbStatus->addWidget(lRowCount);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(eQuickFilter);
  layout->addWidget(FGrid, 1);
  layout->addLayout(FButtons);
  layout->addWidget(sbStatus);
}

TListWindow::~TListWindow() = default;

QAction* TListWindow::MakeAction(const QString& aCaption, const QKeySequence& aShortcut) {
  auto* action = new QAction(aCaption, this);
  if (!aShortcut.isEmpty()) {
    // The shortcut works while the focus is in this window or one of its children. It also depends
    // on addAction below, which attaches the action to the window.
    action->setShortcut(aShortcut);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  }
  addAction(action);
  return action;
}

QPushButton* TListWindow::AddButton(QAction* aAction) {
  auto* button = new QPushButton(aAction->text(), this);
  button->setAutoDefault(false);
  BindButton(button, aAction);
  // The first extra button lands at position 5, the next at 6, so they appear in the order of the
  // calls and stay left of OK and Help.
  FButtons->insertWidget(FFixedButtons++, button);
  return button;
}

// Makes the window the parent, and so the owner, of the model. Call it once, before the window is
// first shown: Prepare reads the model's columns, and a second call would add connections without
// removing the earlier ones.
void TListWindow::SetGridModel(TGridModel* aModel) {
  FModel = aModel;
  aModel->setParent(this);
  FGrid->SetGridModel(aModel);
  // Connected only after the grid has its model, since a view gets a new selection model whenever
  // a model is set.
  connect(FGrid->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TListWindow::UpdateActions);
  connect(aModel, &QAbstractItemModel::modelReset, this, &TListWindow::UpdateActions);
  // The grid shows a proxy in front of aModel. Filtering changes the proxy's rows while aModel
  // stays the same, so the row count has to follow the proxy's signals.
  QAbstractItemModel* shown = FGrid->model();
  connect(shown, &QAbstractItemModel::modelReset, this, &TListWindow::UpdateRowCount);
  connect(shown, &QAbstractItemModel::layoutChanged, this, &TListWindow::UpdateRowCount);
  connect(shown, &QAbstractItemModel::rowsInserted, this, &TListWindow::UpdateRowCount);
  connect(shown, &QAbstractItemModel::rowsRemoved, this, &TListWindow::UpdateRowCount);
  UpdateActions();
  UpdateRowCount();
}

void TListWindow::ApplyQuickFilter() {
  // Ends a pending pause, so that a direct call, as on Enter, is not followed by a second run for
  // the same text.
  FQuickFilterPause->stop();
  FGrid->SetQuickFilter(eQuickFilter->text());
  UpdateActions();
  UpdateRowCount();
}

// With 300 rows loaded and 12 passing the filter this gives "12 of 300 rows"; without a difference
// it gives "300 rows", "1 row" or "0 rows".
QString TListWindow::RowCountText() const {
  const int shown = RowCount();
  const int loaded = FGrid->LoadedRowCount();
  if (shown != loaded) return Tr("%1 of %2 rows").arg(shown).arg(loaded);
  return loaded == 1 ? Tr("1 row") : Tr("%1 rows").arg(loaded);
}

void TListWindow::UpdateRowCount() { lRowCount->setText(RowCountText()); }

// The saved layout is stored and found under this key, and the export gets it too. Changing a form
// or grid name therefore loses touch with the layouts already stored.
QString TListWindow::GridKey() const { return FOptions.FormName + u'.' + FOptions.GridName; }

void TListWindow::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  // The preparation waits for the first show because the model is not set yet while the
  // constructor runs. Showing the window again does not repeat it.
  if (!FPrepared) Prepare();
}

void TListWindow::Prepare() {
  // Set before the work starts, so a show event arriving during the load, for instance around a
  // message box, cannot start it a second time.
  FPrepared = true;
  FGrid->PrepareGrid();
  try {
    TConsoleSettings settings;
    QString state;
    int sortCol = 1;
    bool sortAsc = true;
    settings.GetStringGrid(GridKey(), state, sortCol, sortAsc);
    FStateRestored = state.contains(u'#');
    // A stored layout wins over newest-first; the descending order is a default for windows opened
    // without one. Column 0 holds the row numbers, so a usable column has an index above 0.
    if (!FStateRestored && !FNewestFirstColumn.isEmpty() && FModel && FModel->ColumnOf(FNewestFirstColumn) > 0) {
      sortCol = FModel->ColumnOf(FNewestFirstColumn);
      sortAsc = false;
    }
    FGrid->RestoreGridState(state, sortCol, sortAsc);
    GetFormPos(*this, settings);
  } catch (const std::exception&) {
    // Without settings the window opens with its own layout.
  }
  // Menu and rows stand outside the try block, so they are set up even when the settings cannot be
  // read.
  BuildPopup();
  // An empty list is not announced while the window opens; the status bar shows "0 rows" anyway.
  LoadList(false);
  // With no rows there would be only the headers to fit to, so the widths are then left alone.
  if (!FStateRestored && RowCount() > 0) {
    // No layout of the user's yet: fit the columns to what they show.
    FGrid->resizeColumnsToContents();
    QHeaderView* header = FGrid->horizontalHeader();
    for (int c = 0; c < header->count(); ++c) header->resizeSection(c, header->sectionSize(c) + 4);
  }
}

void TListWindow::BuildPopup() {
  BuildColumnChooser(*FPopup, *FGrid, FColumnChooserGroup);
  // The menu item names the headers of the secret columns and starts unchecked; toggling it goes
  // straight to the model.
  if (FModel && FModel->HasSecrets()) {
    // Secrets show masked, in the grid and in exports, until asked for.
    FPopup->addSeparator();
    QStringList headers;
    for (const TGridColumn& column : FModel->Columns()) {
      if (column.Secret) headers << column.Header;
    }
    aShowSecrets = FPopup->addAction(Tr("Show %1").arg(headers.join(QStringLiteral(", "))));
    aShowSecrets->setObjectName(QStringLiteral("aShowSecrets"));
    aShowSecrets->setCheckable(true);
    connect(aShowSecrets, &QAction::toggled, FModel, &TGridModel::SetSecretsShown);
  }
  // The window's own items change records.
  if (!Administrator()) return;
  // Remembers where the column items end. With 6 actions present, the first one the window adds
  // has index 6, and the separator goes in front of it. If the window adds nothing, no separator
  // is left hanging at the end.
  const auto before = FPopup->actions().size();
  RunGuarded(this, [&] { AddPopupItems(*FPopup); });
  if (FPopup->actions().size() > before) {
    // The window's own items go below the column items.
    FPopup->insertSeparator(FPopup->actions().at(before));
  }
}

// OK, Escape and the close button all end here, since accept and reject both call done. The layout
// is therefore saved whatever the result is, and before the base class hides the window.
void TListWindow::done(int aResult) {
  try {
    TConsoleSettings settings;
    settings.SaveStringGrid(GridKey(), FGrid->GridStateText(), FGrid->SortColumn(), FGrid->SortAscending());
    SaveFormPos(*this, settings);
  } catch (const std::exception&) {
    // The window closes even when its layout cannot be stored.
  }
  QDialog::done(aResult);
}

// Returns whether the fetch succeeded. Callers that have just added or modified a record pass its
// key, so that this row ends up selected; others keep the present selection.
bool TListWindow::LoadList(bool aTellEmpty, const std::optional<QString>& aKey) {
  // The selected key must be read before FetchList replaces the rows; afterwards the old position
  // could belong to another record.
  const QString key = aKey.value_or(SelectedKey());
  QString error;
  bool failed = false;
  {
    // The inner block ends the busy cursor before one of the message boxes below opens.
    const TBusyCursor busy;
    try {
      FetchList();
    } catch (const ECallAbandoned&) {
      failed = true;  // cancelled, or a loss told already: no box
    } catch (const std::exception& e) {
      failed = true;
      error = QString::fromUtf8(e.what());
    }
    // The proxy keeps the rows sorted by the grid's sort column.
    FGrid->clearSelection();
    // If the record is gone or filtered out, nothing is found and the selection stays empty.
    if (!key.isEmpty()) SelectKey(key);
  }
  UpdateActions();
  if (failed) {
    if (!error.isEmpty()) ErrorBox(this, error);
  } else if (RowCount() == 0 && aTellEmpty) {
    InfoBox(this, Tr("No data was returned"));
  }
  return !failed;
}

int TListWindow::RowCount() const { return FGrid->DataRowCount(); }

// Translates the position on screen to the model's row before reading the key. A row out of range
// gives an empty string, which LoadList takes as "nothing to select".
QString TListWindow::KeyAt(int aViewRow) const {
  if (!FModel || aViewRow < 0 || aViewRow >= RowCount()) return QString();
  return FModel->Cell(FGrid->SourceRow(aViewRow), 1).Text;
}

QList<int> TListWindow::SelectedSourceRows() const {
  QList<int> viewRows;
  if (!FGrid->selectionModel()) return {};
  for (const QModelIndex& index : FGrid->selectionModel()->selectedRows()) viewRows.append(index.row());
  // The selection model promises no particular order. Sorting by screen position before
  // translating makes a batch work from top to bottom as the user sees it: view rows 4 and 1 are
  // handled as 1, then 4.
  std::sort(viewRows.begin(), viewRows.end());
  QList<int> rows;
  for (int r : viewRows) rows.append(FGrid->SourceRow(r));
  return rows;
}

QStringList TListWindow::SelectedKeys() const {
  QStringList keys;
  for (int r : SelectedSourceRows()) keys.append(FModel->Cell(r, 1).Text);
  return keys;
}

QString TListWindow::SelectedKey() const {
  QItemSelectionModel* selection = FGrid->selectionModel();
  if (!selection || !FModel) return QString();
  const QModelIndex current = selection->currentIndex();
  // With several rows selected, the current one wins. It can be unselected, for instance after a
  // Ctrl+click that took it out of the selection, and then the first selected row is used.
  if (current.isValid() && selection->isRowSelected(current.row(), QModelIndex())) return KeyAt(current.row());
  const QModelIndexList rows = selection->selectedRows();
  if (rows.isEmpty()) return QString();
  return KeyAt(rows.constFirst().row());
}

// Compares the key exactly, with regard to case, and takes the first match among the rows shown.
// The grid scrolls to it and it becomes the current row.
bool TListWindow::SelectKey(const QString& aKey) {
  for (int r = 0; r < RowCount(); ++r) {
    if (KeyAt(r) == aKey) {
      const QModelIndex index = FGrid->model()->index(r, 1);
      FGrid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      FGrid->scrollTo(index);
      return true;
    }
  }
  return false;
}

void TListWindow::SelectKeys(const QStringList& aKeys) {
  FGrid->clearSelection();
  for (int r = 0; r < RowCount(); ++r) {
    if (!aKeys.contains(KeyAt(r))) continue;
    // Uses Select without clearing, so matches add up; the current row is not moved.
    FGrid->selectionModel()->select(FGrid->model()->index(r, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

// Runs after each change of the selection, the rows or the filter. Delete takes one or more rows,
// Modify exactly one, and the three changing actions need administrator rights, with the tooltip
// giving the reason when those are lacking.
void TListWindow::UpdateActions() {
  if (!FModel) return;
  const auto selected = FGrid->selectionModel() ? FGrid->selectionModel()->selectedRows().size() : 0;
  aExport->setEnabled(RowCount() > 0);
  const bool admin = Administrator();
  aDelete->setEnabled(admin && FOptions.CanDelete && selected >= 1);
  aModify->setEnabled(admin && FOptions.CanModify && selected == 1);
  aAdd->setEnabled(admin);
  const QString hint = admin ? QString() : AdministratorOnlyHint();
  for (auto [action, button] : {std::pair{aAdd, bAdd}, std::pair{aModify, bModify}, std::pair{aDelete, bDelete}}) {
    action->setToolTip(hint);
    if (button) button->setToolTip(hint);
  }
}

// Without a service the window counts as read-only.
bool TListWindow::Administrator() const { return FService && FService->IsAdmin(); }

void TListWindow::DeleteSelected() {
  // Keys are collected before anything is asked or deleted; row numbers could point elsewhere once
  // the list changes.
  const QStringList keys = SelectedKeys();
  if (keys.isEmpty() || !FOptions.CanDelete) return;
  const QString question = keys.size() == 1 ? DeleteQuestion(keys.constFirst()) : DeleteManyQuestion(keys.size());
  if (!AskWarningYesNo(this, question)) return;
  {
    const TBusyCursor busy;
    // An exception from DeleteKey ends the loop and reaches RunGuarded, which shows the message;
    // the remaining keys are not touched.
    for (const QString& key : keys) DeleteKey(key);
  }
  LoadList();
}

void TListWindow::AddClicked() {
  if (!FOptions.CanAdd) return;
  const QString key = AddRecord();
  // An empty key means there is no record to show, so the list is not fetched again. Otherwise the
  // new record gets selected.
  if (!key.isEmpty()) LoadList(true, key);
}

void TListWindow::ModifyClicked() {
  if (!FOptions.CanModify) return;
  const QList<int> rows = SelectedSourceRows();
  if (rows.size() != 1) return;
  // ModifyRecord gets the model's row, not the row on screen. The key it returns may differ from
  // the old one, and the reload selects by the returned one.
  const QString key = ModifyRecord(rows.constFirst());
  if (!key.isEmpty()) LoadList(true, key);
}

void TListWindow::ExportClicked() {
  TfExportData::ShowForm(this, GridKey(), FGrid->RowSource(), FGrid->DataRowCount());
}

// The default gives no hint, and eventFilter then hides the tooltip.
QString TListWindow::KeyHint(const QString& /*aKey*/) { return QString(); }

// Returning true swallows the event; whatever is not handled goes on to QDialog.
bool TListWindow::eventFilter(QObject* aWatched, QEvent* aEvent) {
  if (aWatched == eQuickFilter && aEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(aEvent)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Down) {
      // From the filter to the rows it kept; Enter does not close the window.
      ApplyQuickFilter();
      FGrid->setFocus();
      // The first row is picked only when nothing is selected, so a selection that survived the
      // filter is kept.
      if (RowCount() > 0 && FGrid->selectionModel()->selectedRows().isEmpty()) {
        FGrid->selectionModel()->setCurrentIndex(FGrid->model()->index(0, 1),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      }
      return true;
    }
    // The first Escape empties the filter and shows all rows again. With the filter already empty
    // the key passes through, and the dialog handles it as usual.
    if (key == Qt::Key_Escape && !eQuickFilter->text().isEmpty()) {
      eQuickFilter->clear();
      ApplyQuickFilter();
      return true;
    }
  }
  if (aWatched == FGrid && aEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(aEvent)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // Enter opens the selected row, as a double-click does; it does not reach
      // the window's default button.
      if (FOptions.CanModify && aModify->isEnabled()) aModify->trigger();
      return true;
    }
  }
  if (aWatched == FGrid->horizontalHeader()->viewport() && aEvent->type() == QEvent::MouseButtonRelease) {
    // A click on a header sorts while the release is handled: the wait cursor shows
    // until the event loop runs again.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Override cursors are stacked, so each one set needs one restore. The application is the
    // timer's context, not the window, so the cursor comes back even if the window is destroyed
    // first.
    QTimer::singleShot(0, qApp, [] { QApplication::restoreOverrideCursor(); });
    return QDialog::eventFilter(aWatched, aEvent);
  }
  const bool frozen = aWatched == FGrid->FrozenView()->viewport();
  if ((aWatched == FGrid->viewport() || frozen) && aEvent->type() == QEvent::ToolTip && FOptions.GridHints &&
      Administrator()) {
    const auto* help = static_cast<QHelpEvent*>(aEvent);
    // The mouse position is relative to the viewport that got the event, so the cell must be
    // looked up in that same view.
    QTableView* view = frozen ? FGrid->FrozenView() : FGrid;
    const QModelIndex index = view->indexAt(help->pos());
    // Other cells show their own tooltips (the exact value of a readable number).
    if (!index.isValid() || index.column() != 1) return QDialog::eventFilter(aWatched, aEvent);
    QString hint;
    try {
      // KeyHint may throw, and an exception must not leave an event filter; a failure's message is
      // therefore shown as the hint itself.
      hint = KeyHint(KeyAt(index.row()));
    } catch (const ECallAbandoned&) {
      // Cancelled, or a loss told already: no hint.
    } catch (const std::exception& e) {
      hint = QString::fromUtf8(e.what());
    }
    if (hint.isEmpty()) {
      QToolTip::hideText();
    } else {
      // The cell's rectangle makes the tooltip vanish as soon as the mouse leaves the cell, so a
      // hint does not linger over another record.
      QToolTip::showText(help->globalPos(), hint, view->viewport(), view->visualRect(index));
    }
    return true;
  }
  return QDialog::eventFilter(aWatched, aEvent);
}

}  // namespace vlm
