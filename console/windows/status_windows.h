#pragma once

#include "console/widgets/grid.h"
#include "console/widgets/grid_marks.h"
#include "console/widgets/list_window.h"
#include "model/records.h"

#include <QColor>
#include <QString>

class QComboBox;
class QLineEdit;

namespace vlm {

// Captions of the time units, the ETimeLevel ordinals in order.
QStringList TimeUnitCaptions();
// The amount of a time filter: the number in the text, or nothing when it is not one.
std::optional<int> FilterAmount(const QString& aText);


// The status log grid: when, message, level; warnings and worse have a coloured row
// number and an icon by their level, errors and worse in bold (see TroubleMark).
class TStatusGridModel : public TRecordGridModel<StatusStructRecord> {
 public:
  explicit TStatusGridModel(QObject* aParent = nullptr);
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;

 private:
  int FLevelColumn = -1;
};

// The sessions grid; the console's own session has a coloured row number.
class TSessionGridModel : public TRecordGridModel<SessionStructRecord> {
 public:
  explicit TSessionGridModel(QObject* aParent = nullptr);
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  void SetOwnSessionID(const QString& aSessionID) { FOwnSessionID = aSessionID; }
  bool IsOwnSession(int aRow) const;

 private:
  QString FOwnSessionID;
};

// "Service Status": the service's status log of a recent time window and a range of
// levels; deletes older entries.
class TfStatus : public TListWindow {
  Q_OBJECT
 public:
  TfStatus(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  // Asks, deletes the entries older than the amount and unit shown, and loads again.
  void DeleteOlder();
  QString DeleteOlderQuestion() const;
  TStatusGridModel* Model() const { return FModel; }

  QLineEdit* eTimeOffset = nullptr;
  QComboBox* cbTimeOffsetType = nullptr;
  QComboBox* cbMinLevel = nullptr;
  QComboBox* cbMaxLevel = nullptr;
  QAction* aDeleteOlder = nullptr;

 protected:
  void FetchList() override;
  void DeleteKey(const QString&) override {}
  QString DeleteQuestion(const QString&) const override { return QString(); }
  QString DeleteManyQuestion(int) const override { return QString(); }
  void done(int aResult) override;

 private:
  TStatusGridModel* FModel = nullptr;
};

// "Login Sessions": the sessions open on the service, the console's own marked.
class TfSession : public TListWindow {
  Q_OBJECT
 public:
  TfSession(QWidget* aOwner, IConsoleClient* aService);
  static bool ShowForm(QWidget* aOwner, IConsoleClient* aService);

  const QString& SessionID() const { return FSessionID; }
  TSessionGridModel* Model() const { return FModel; }

 protected:
  void FetchList() override;
  void DeleteKey(const QString&) override {}
  QString DeleteQuestion(const QString&) const override { return QString(); }
  QString DeleteManyQuestion(int) const override { return QString(); }

 private:
  TSessionGridModel* FModel = nullptr;
  QString FSessionID;
};

}  // namespace vlm
