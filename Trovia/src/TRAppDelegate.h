// The application's top-level object, gluing the parts together: the
// launch sequence, the state the menus show and the actions they call
// (TRAppMenus), reopening, the end (with TRQuitRules), and the updater's
// view of the application.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "TRAppStatus.h"
#include "TRQuitRules.h"
#include "TRUpdateHost.h"

class QSystemTrayIcon;
class TRCfg;
class TServer;
class TRShutdownWatch;
class TRTray;

class TRAppDelegate : public QObject, public TRAppActions, public TRUpdateHost {
  Q_OBJECT

 public:
  // What applicationShouldTerminate answers.
  enum TerminateReply { TerminateCancel = 0, TerminateNow = 1 };

  TRAppDelegate();
  ~TRAppDelegate() override;

  // The one delegate while it exists.
  static TRAppDelegate *instance();

  // What the menus show.
  TRAppStatus &status() { return status_; }
  QString stateText() const { return status_.stateText(); }
  QString startText() const { return status_.startText(); }
  bool stopped() const { return status_.stopped(); }
  bool working() const { return status_.working(); }
  bool running() const { return status_.running(); }
  bool hasLog() const { return status_.hasLog(); }
  bool beta1Hidden() const { return beta1Hidden_; }
  TServer *srv() const { return srv_; }
  bool shutdown() const { return shutdown_; }
  bool quitGUIOnly() const { return quitGUIOnly_; }
  // False when a resource check ended the launch.
  bool launched() const { return launched_; }

  // Platform callbacks.
  void applicationDidFinishLaunching();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  TerminateReply applicationShouldTerminate();
  void applicationWillTerminate();
  // However the event loop ended: applicationWillTerminate, then every
  // window is deleted, with its pages, before the application and its web
  // profile go.
  void finishTermination();

  // Asks to quit: the quit decision, then the end of the event loop.
  void terminate() override;
  // Quits without a question: on SIGTERM and SIGINT.
  void terminateOnSignal();

  // The tray icon; null without a tray or once the application ends.
  QSystemTrayIcon *trayIcon() const;

  // Started with --hidden: no window at launch, only the tray icon (or,
  // without a tray, a minimised main window).
  void setStartHidden(bool hidden) { startHidden_ = hidden; }
  bool startHidden() const { return startHidden_; }
  // Whether a window of the application is on screen (not minimised).
  static bool windowShown();

  // Menu actions.
  void start();
  void stop();
  void restart() override;
  void toggleStart() override;
  void showAbout() override;
  void showPrefs() override;
  void quitGUI() override;
  void clearUserInterfaceCache() override;
  void clearPreferences() override;
  void openLogFile() override;
  void installSystemDaemon() override;
  void uninstallSystemDaemon() override;
  void checkForUpdate() override;
  // Starts the application at login (the autostart entry), or no longer.
  void setStartAtLogin(bool on) override;
  void openInBrowser() override;

  void onServerState();
  void onShutdown();
  // The user launched the application again.
  void onReopen() override;
  // Opens the main window on a page and gives it the menu bar.
  void showMainWindow(int page) override;

 private:
  // What the updater sees of the application.
  QString serverPage() const override;
  void showServerPage(const QString &page) override;
  bool serverStopped() const override;
  void whenServerStopped(QObject *context, std::function<void()> stopped) override;

  void initUpdater();
  void aboutPanel();
  void createTray();
  void noticeServerError(int previousState);

  const TRCfg &cfg_;
  TServer *srv_ = nullptr;
  bool shutdown_ = false;
  bool quitGUIOnly_ = false;
  bool launched_ = false;
  bool terminating_ = false;
  bool startHidden_ = false;
  int lastState_ = -1;

  TRAppStatus status_;
  bool beta1Hidden_ = false;

  std::unique_ptr<TRShutdownWatch> shutdownWatch_;
  std::unique_ptr<TRTray> tray_;
};
