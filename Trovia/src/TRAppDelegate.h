// The application's top-level object: the launch sequence, the menu's
// state and actions, reopening, and the decision at quit whether the media
// server goes down with the application.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QMenu;
class QMenuBar;
class QSystemTrayIcon;
class QMainWindow;
class TServer;
class TRShutdownWatch;
class TRTray;

// Preferences.
inline constexpr const char *QUIT_QUIET_PREF = "QuitQuiet";
inline constexpr const char *QUIT_MODE_PREF = "QuitMode";

class TRAppDelegate : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString stateText READ stateText NOTIFY stateTextChanged)
  Q_PROPERTY(QString startText READ startText NOTIFY startTextChanged)
  Q_PROPERTY(bool stopped READ stopped NOTIFY stoppedChanged)
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(bool hasLog READ hasLog NOTIFY hasLogChanged)
  Q_PROPERTY(bool beta1Hidden READ beta1Hidden NOTIFY beta1HiddenChanged)

 public:
  // What applicationShouldTerminate answers.
  enum TerminateReply { TerminateCancel = 0, TerminateNow = 1 };

  TRAppDelegate();
  ~TRAppDelegate() override;

  // The one delegate while it exists.
  static TRAppDelegate *instance();

  QString stateText() const { return stateText_; }
  QString startText() const { return startText_; }
  bool stopped() const { return stopped_; }
  bool working() const { return working_; }
  bool running() const { return running_; }
  bool hasLog() const { return hasLog_; }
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

  // Asks to quit: the quit decision, then the end of the event loop.
  void terminate();
  // Quits without a question: on SIGTERM and SIGINT.
  void terminateOnSignal();

  // The menu: one for the main window's menu bar, one for a tray icon.
  QMenuBar *makeMenuBar(QWidget *parent);
  std::unique_ptr<QMenu> makeTrayMenu();
  // The tray icon; null without a tray or once the application ends.
  QSystemTrayIcon *trayIcon() const;

  // Started with --hidden: no window at launch, only the tray icon (or,
  // without a tray, a minimised main window).
  void setStartHidden(bool hidden) { startHidden_ = hidden; }
  bool startHidden() const { return startHidden_; }
  // Whether a window of the application is on screen (not minimised).
  static bool windowShown();

 public Q_SLOTS:
  // Menu actions.
  void start();
  void stop();
  void restart();
  void toggleStart();
  void showAbout();
  void showPrefs();
  void quitGUI();
  void clearUserInterfaceCache();
  void clearPreferences();
  void openLogFile();
  void installSystemDaemon();
  void uninstallSystemDaemon();
  void checkForUpdate();
  // Starts the application at login (the autostart entry), or no longer.
  void setStartAtLogin(bool on);

  void onServerState();
  void onShutdown();
  // The user launched the application again.
  void onReopen();
  // Opens the main window on a page and gives it the menu bar.
  void showMainWindow(int page);

 Q_SIGNALS:
  void stateTextChanged();
  void startTextChanged();
  void stoppedChanged();
  void workingChanged();
  void runningChanged();
  void hasLogChanged();
  void beta1HiddenChanged();
  // The state icon for the tray changed.
  void statusItemImageChanged(int state);
  void startAtLoginChanged(bool on);

 private:
  void setStatusItemImage(int state);
  void initUpdater();
  void fillMenu(QMenu *menu, bool tray);
  void addStartAtLogin(QMenu *menu, bool queued);
  template <class T>
  void set(T &field, const T &value, void (TRAppDelegate::*changed)());
  void aboutPanel();
  void createTray();
  void noticeServerError(int previousState);

  TServer *srv_ = nullptr;
  bool shutdown_ = false;
  bool quitGUIOnly_ = false;
  bool launched_ = false;
  bool terminating_ = false;
  bool startHidden_ = false;
  int lastState_ = -1;

  QString stateText_;
  QString startText_;
  bool stopped_ = true;
  bool working_ = false;
  bool running_ = false;
  bool hasLog_ = false;
  bool beta1Hidden_ = false;

  std::unique_ptr<TRShutdownWatch> shutdownWatch_;
  std::unique_ptr<TRTray> tray_;
};
