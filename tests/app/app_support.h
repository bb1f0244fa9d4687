// Helpers for the desktop application's tests: waiting on the event loop,
// captured log lines and test accounts (core_support.cpp, Qt Core only);
// answering modal dialogs and a QApplication main (app_support.cpp).
#pragma once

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

// A dialog the test answered, with what it showed.
struct SeenDialog {
  QString title, text, informative;
  QStringList buttons;
};

// Answers the next modal dialog(s) by pressing the button titled `button`
// (an empty title closes with Escape). Each dialog seen is appended to
// `seen`. Stays armed until the object dies.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(QString button, QList<SeenDialog> *seen = nullptr);
  ~DialogAnswerer();
  DialogAnswerer(const DialogAnswerer &) = delete;
  DialogAnswerer &operator=(const DialogAnswerer &) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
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
