// Assistive technology as the desktop's accessibility bus reports it, and
// the web content made available to it.
//
// The bus's status object (org.a11y.Bus at /org/a11y/bus, interface
// org.a11y.Status) says whether a screen reader runs (ScreenReaderEnabled,
// set by screen readers such as Orca). Its IsEnabled is true wherever the
// bus runs, so it says nothing. Qt's own widgets always speak to the bus
// when it runs; Qt WebEngine on Linux gives a page's content to it only
// when QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY is set as the engine starts,
// and then builds the page's tree while Qt's accessibility is active (off
// by default because building the tree costs every page time). So when a
// screen reader is reported, the variable is set before the first web view
// and Qt's accessibility is made active.
#pragma once

#include <QObject>

#include <memory>
#include <string>

#include "trovia/bus.h"

struct TRAccessibilityStatus {
  bool screenReader = false;  // ScreenReaderEnabled
  bool answered = false;      // the status object answered
  std::string error;          // why it did not
};

// Asks the bus's status object, without starting the accessibility bus when
// it does not run, within the bus library's time limit.
TRAccessibilityStatus TRReadAccessibilityStatus();

// Takes the status read at launch (TRBusCheck.h, which sets the web
// engine's variable while the process has one thread) and follows its
// changes: a screen reader reported at either time makes Qt's
// accessibility active; the web engine takes its variable once, when it
// starts, so a screen reader that starts later than the launch gets the
// pages from the next launch on.
class TRScreenReaderWatch : public QObject {
  Q_OBJECT

 public:
  explicit TRScreenReaderWatch(bool reportedAtLaunch);
  ~TRScreenReaderWatch() override;
  bool webContentShown() const { return shown_; }

 private:
  void onPropertiesChanged(GVariant *params);
  void reported();

  std::unique_ptr<trovia::bus::Subscription> statusChanged_;
  bool shown_ = false;
};
