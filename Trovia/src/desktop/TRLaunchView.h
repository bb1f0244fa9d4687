// What the main window shows before its web view has drawn anything: the
// application's icon, the server's state and a line on what happens next,
// drawn with plain widgets so that it is on screen before the web engine
// has started.
#pragma once

#include <QWidget>

class QLabel;

class TRLaunchView : public QWidget {
  Q_OBJECT

 public:
  explicit TRLaunchView(QWidget *parent = nullptr);

  // The state line ("Server busy") and the heading under it.
  void setState(const QString &state, const QString &title);

 Q_SIGNALS:
  // The view has been drawn for the first time.
  void drawn();

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QLabel *state_;
  QLabel *title_;
  bool drawn_ = false;
};
