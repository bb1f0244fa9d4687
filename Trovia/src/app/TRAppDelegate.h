// What only the application's delegate decides: the launch sequence, the
// actions the menus call (TRAppMenus) and what they show, reopening, and
// the end (with TRQuitRules). The parts it works with come from the
// composition root (TRApp), which outlives it.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "app/TRAppStatus.h"
#include "app/TRQuitRules.h"

class QSystemTrayIcon;
class TRApp;
class TRCfg;
class TServer;

class TRAppDelegate : public QObject, public TRAppActions {
  Q_OBJECT

 public:
  // What applicationShouldTerminate answers.
  enum TerminateReply { TerminateCancel = 0, TerminateNow = 1 };

  explicit TRAppDelegate(TRApp &app);
  ~TRAppDelegate() override;

  bool beta1Hidden() const { return beta1Hidden_; }
  bool shutdown() const { return shutdown_; }
  bool quitGUIOnly() const { return quitGUIOnly_; }
  // False when a resource check ended the launch.
  bool launched() const { return launched_; }

  // Platform callbacks.
  void applicationDidFinishLaunching();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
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
  // Whether a window of the application is on screen (not minimised).
  static bool windowShown();

  // Menu actions.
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
  bool canCheckForUpdates() const override;
  // Starts the application at login (the autostart entry), or no longer.
  void setStartAtLogin(bool on) override;
  void openInBrowser() override;

  // The user launched the application again.
  void onReopen() override;
  // Opens the main window on a page and gives it the menu bar.
  void showMainWindow(trovia::server::Page page) override;

 private:
  void onServerState();
  void onShutdown();
  void initUpdater();
  void aboutPanel();
  void createTray();
  void noticeServerError(int previousState);

  TRApp &app_;
  const TRCfg &cfg_;
  TServer *srv_ = nullptr;
  bool shutdown_ = false;
  bool quitGUIOnly_ = false;
  bool launched_ = false;
  bool terminating_ = false;
  bool startHidden_ = false;
  int lastState_ = -1;

  TRAppStatus &status_;
  bool beta1Hidden_ = false;
};
