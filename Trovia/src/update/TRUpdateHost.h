// What the updater needs of the application around it, and all it knows of
// it: the server page on show, and the server's stop. The application's
// delegate provides it.
#pragma once

#include <QString>

#include <functional>

class QObject;

class TRUpdateHost {
 public:
  // The page of the running server (its path and query) that the main
  // window shows; empty when it shows none.
  virtual QString serverPage() const = 0;
  // Shows the server page `page` (a path with its query) in the main window
  // once the server runs.
  virtual void showServerPage(const QString &page) = 0;
  virtual bool serverStopped() const = 0;
  // Calls `stopped` once the server has stopped, unless `context` has gone
  // by then.
  virtual void whenServerStopped(QObject *context, std::function<void()> stopped) = 0;

 protected:
  ~TRUpdateHost() = default;
};
