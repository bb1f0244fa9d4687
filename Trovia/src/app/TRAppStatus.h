// What the menus and the tray show of the application, and what they may
// ask of it. The delegate keeps the status in step with the server and
// carries out the actions; the menus know only these two.
#pragma once

#include <QObject>
#include <QString>

#include "core/TRServerContract.h"

// The server's state in words and flags, each with its change signal.
class TRAppStatus : public QObject {
  Q_OBJECT

 public:
  TRAppStatus();

  const QString &stateText() const { return stateText_; }
  const QString &startText() const { return startText_; }
  bool stopped() const { return stopped_; }
  bool working() const { return working_; }
  bool running() const { return running_; }
  bool hasLog() const { return hasLog_; }
  // The server's state (TServer::State), for the state icon.
  int serverState() const { return serverState_; }

  // Takes the server's state and whether it has a log file.
  void update(int serverState, bool hasLog);
  // The start item's title again, once the message catalogue is loaded.
  void retitle();

 Q_SIGNALS:
  void stateTextChanged();
  void startTextChanged();
  void stoppedChanged();
  void workingChanged();
  void runningChanged();
  void hasLogChanged();
  void serverStateChanged(int state);
  void startAtLoginChanged(bool on);

 private:
  template <class T>
  void set(T &field, const T &value, void (TRAppStatus::*changed)());

  QString stateText_;
  QString startText_;
  bool stopped_ = true;
  bool working_ = false;
  bool running_ = false;
  bool hasLog_ = false;
  int serverState_ = 0;
};

// What the menus ask of the application.
class TRAppActions {
 public:
  virtual void toggleStart() = 0;
  virtual void restart() = 0;
  virtual void openLogFile() = 0;
  virtual void openInBrowser() = 0;
  virtual void showMainWindow(trovia::server::Page page) = 0;
  // What launching the application again does.
  virtual void onReopen() = 0;
  virtual void showPrefs() = 0;
  virtual void showAbout() = 0;
  virtual void setStartAtLogin(bool on) = 0;
  virtual void checkForUpdate() = 0;
  // Whether there is an updater to check (the bundle names a feed and a key).
  virtual bool canCheckForUpdates() const = 0;
  virtual void quitGUI() = 0;
  virtual void terminate() = 0;
  virtual void installSystemDaemon() = 0;
  virtual void uninstallSystemDaemon() = 0;
  virtual void clearUserInterfaceCache() = 0;
  virtual void clearPreferences() = 0;

 protected:
  ~TRAppActions() = default;
};
