// Helpers for the desktop application's tests: a QApplication main, waiting
// on the event loop, captured log lines, and answering modal dialogs.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

#include <ostream>

// Lets test failures print texts.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace trovia::test {

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
bool waitUntil(const std::function<bool()> &done, int ms = 10000);
// Runs the event loop for `ms`.
void pump(int ms);

// Log lines written through Qt's logging since the last clear.
QStringList &logLines();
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

}  // namespace trovia::test
