#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace vlm {

// A ring that fills clockwise with the value, showing a text and the percentage inside.
class TCircularProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit TCircularProgressBar(QWidget* aParent = nullptr);

  void SetRange(int aMin, int aMax);
  void SetValue(int aValue);
  void SetText(const QString& aText);
  int Minimum() const { return FMin; }
  int Maximum() const { return FMax; }
  int Value() const { return FValue; }
  const QString& Text() const { return FText; }
  // 0 to 100.
  int Percent() const;

  static constexpr int kFrameWidth = 10;

 protected:
  void paintEvent(QPaintEvent* aEvent) override;

 private:
  int FMin = 0;
  int FMax = 100;
  int FValue = 0;
  QString FText;
};

// The window of a progress dialog: a fixed-size dialog filled by the ring.
class TfrmDlgProgress : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmDlgProgress(QWidget* aParent = nullptr);
  TCircularProgressBar* Bar() const { return FBar; }

 private:
  TCircularProgressBar* FBar = nullptr;
};

// Shows a modeless window with a circular progress bar while a long task runs. At most
// one such window exists at a time in the process; closing it (by reaching the maximum
// or by the user) frees it.
class TProgressDialog : public QObject {
  Q_OBJECT
 public:
  explicit TProgressDialog(QObject* aOwner = nullptr);
  ~TProgressDialog() override;

  QString Caption;
  QString Status;
  int Max = 100;
  int Min = 0;
  // The progress window exists.
  bool Active() const;

  // Creates and shows the window without waiting.
  void Execute(QWidget* aParent = nullptr);
  // Lets pending events run, then moves the bar, sets its text and the window's
  // caption; the window closes once the value reaches the maximum.
  void UpdatePosition(int aPosition, const QString& aStatus, const QString& aCaption);
  TfrmDlgProgress* Window() const;

 private:
  static QPointer<TfrmDlgProgress> FWindow;
  QPointer<TfrmDlgProgress> FMine;
};

}  // namespace vlm
