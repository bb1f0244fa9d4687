// Helpers for the desktop application's tests: waiting on the event loop,
// captured log lines and test accounts (core_support.cpp, Qt Core only);
// answering modal dialogs and a QApplication main (app_support.cpp).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "support/wait.h"

class QWidget;

#include <ostream>

// Lets test failures print texts.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace trovia::test {

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
bool waitUntil(const std::function<bool()> &done, int ms = kEventLimitMs);
// Runs the event loop for `ms`.
void pump(int ms);

// Log lines written through Qt's logging since the last clear, once the
// test program's main has called captureLogLines.
QStringList &logLines();
void captureLogLines();
bool logHas(const QString &line);

// A dialog as the test saw it.
struct ShownDialog {
  QString title, text, informative, checkbox;
  QStringList buttons;
  // Texts of the dialog's labels that Qt shows as rich text (markup read).
  QStringList richLabels;
};

// Answers every modal dialog that shows up while the object lives: ticks its
// checkbox when `tick`, then presses the button titled `button` (an empty
// title presses Escape). Dialogs seen are recorded.
class DialogDriver {
 public:
  explicit DialogDriver(QString button, bool tick = false);
  ~DialogDriver();
  DialogDriver(const DialogDriver &) = delete;
  DialogDriver &operator=(const DialogDriver &) = delete;
  const QList<ShownDialog> &seen() const { return *seen_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<QList<ShownDialog>> seen_;
};

// A local account made for one test (useradd) and removed with it
// (userdel), for running processes as another user through setpriv.
// Needs root; `made()` is false otherwise.
class TemporaryAccount {
 public:
  TemporaryAccount();
  ~TemporaryAccount();
  TemporaryAccount(const TemporaryAccount &) = delete;
  TemporaryAccount &operator=(const TemporaryAccount &) = delete;
  bool made() const { return made_; }
  const std::string &name() const { return name_; }
  uid_t uid() const { return uid_; }
  // The program and arguments that run `command` as this account.
  QStringList runAs(const QStringList &command) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool added_ = false;
  bool made_ = false;
};

}  // namespace trovia::test
