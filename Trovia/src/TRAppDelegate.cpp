#include "TRAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>

#include "TRAlert.h"
#include "TRAppIcons.h"
#include "TRAutostart.h"
#include "TRCfg.h"
#include "TRDesktopNotice.h"
#include "TRHelper.h"
#include "TRLog.h"
#include "TRMainWindow.h"
#include "TRMnemonics.h"
#include "TRServerAuth.h"
#include "TRShutdownWatch.h"
#include "TRUpdate.h"
#include "TServer.h"
#include "cmd/TRCmd.h"
#include "jsc/TRWebScript.h"
#include "trovia/bundle.h"
#include "trovia/TRMsg.h"

namespace {

TRAppDelegate *theDelegate = nullptr;

QString trq(const char *text) { return QString::fromStdString(trm(text)); }

// Keeps an action in step with the delegate: `update` runs now and after
// every change of the listed properties.
template <class... Signals>
void bind(QAction *action, TRAppDelegate *d, std::function<void(QAction *)> update, Signals... changed) {
  update(action);
  (QObject::connect(d, changed, action, [action, update] { update(action); }), ...);
}

// The platform's standard alert for an error: its first line as the
// message, the rest as the details.
void showErrorAlert(const QString &error) {
  QString message = error.section(QLatin1Char('\n'), 0, 0);
  QString detail = error.section(QLatin1Char('\n'), 1).trimmed();
  TRDialogAlert(TRAlertWarning, message, detail.isEmpty() ? QString() : detail);
}

}  // namespace

// The tray icon with its menu. The icon uses the menu without owning it, so
// the icon goes first and each exactly once: the members are destroyed in
// the reverse order of their declaration.
class TRTray {
 public:
  TRTray(std::unique_ptr<QMenu> menu, const QIcon &icon)
      : menu_(std::move(menu)), icon_(std::make_unique<QSystemTrayIcon>(icon)) {
    icon_->setContextMenu(menu_.get());
  }
  QSystemTrayIcon *icon() const { return icon_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// The page script's "start": the server is started once the call has
// returned, on the next turn of the event loop.
static TRCmdResult CmdStart(TRWindow *, const QJsonArray &) {
  QTimer::singleShot(0, qApp, [] { TServer::instance()->start(); });
  return std::nullopt;
}
TR_CMD_REGISTER(start, CmdStart)

// The preferences page's "startAtLogin": with no argument it answers
// whether the application starts at login (1 or 0); with one it switches
// that on (non-zero) or off and answers the new setting.
static TRCmdResult CmdStartAtLogin(TRWindow *, const QJsonArray &args) {
  if (args.size() > 1) {
    QString error;
    if (!TRAutostart::setEnabled(TRScript::int32(args[1]) != 0, QCoreApplication::applicationFilePath(), &error))
      throw TRCmdFailure(error.toStdString());
    if (TRAppDelegate *d = TRAppDelegate::instance()) Q_EMIT d->startAtLoginChanged(TRAutostart::enabled());
  }
  return QJsonValue(TRAutostart::enabled() ? 1 : 0);
}
TR_CMD_REGISTER(startAtLogin, CmdStartAtLogin)

TRAppDelegate::TRAppDelegate() {
  theDelegate = this;
  startText_ = trq("Start Server");
}

TRAppDelegate::~TRAppDelegate() {
  if (theDelegate == this) theDelegate = nullptr;
}

QSystemTrayIcon *TRAppDelegate::trayIcon() const { return tray_ ? tray_->icon() : nullptr; }

bool TRAppDelegate::windowShown() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && !w->isMinimized() && qobject_cast<QMainWindow *>(w)) return true;
  return false;
}

TRAppDelegate *TRAppDelegate::instance() { return theDelegate; }

template <class T>
void TRAppDelegate::set(T &field, const T &value, void (TRAppDelegate::*changed)()) {
  if (field == value) return;
  field = value;
  Q_EMIT(this->*changed)();
}

void TRAppDelegate::applicationDidFinishLaunching() {
  set(beta1Hidden_, true, &TRAppDelegate::beta1HiddenChanged);
  TRCfg *cfg = TRCfg::instance();

  // These texts are shown as written: the catalogue is not loaded yet.
  if (cfg->guiURL().isEmpty()) {
    TRDialogError(QStringLiteral("Required resource not found"),
                  QStringLiteral("User interface folder not found. Please reinstall application."),
                  QStringLiteral("Quit"));
    terminate();
    return;
  }
  if (cfg->serverExecutable().isNull()) {
    TRDialogError(QStringLiteral("Required resource not found"),
                  QStringLiteral("Server application not found. Please reinstall application."),
                  QStringLiteral("Quit"));
    terminate();
    return;
  }
  QString msgFolder = cfg->guiURL().toLocalFile() + QStringLiteral("msg");
  if (!TRMsgLoad(msgFolder.toStdString(), "gui"))
    TRDialogError(QStringLiteral("Localization messages not found"), msgFolder, QStringLiteral("Continue"));
  // The start item was titled before the catalogue was there; the launch's
  // working state keeps whatever title it finds.
  set(startText_, trq("Start Server"), &TRAppDelegate::startTextChanged);

  shutdownWatch_ = std::make_unique<TRShutdownWatch>();
  connect(shutdownWatch_.get(), &TRShutdownWatch::willPowerOff, this, &TRAppDelegate::onShutdown);

  srv_ = TServer::instance();
  srv_->start();
  onServerState();
  connect(srv_, &TServer::stateChanged, this, &TRAppDelegate::onServerState);
  connect(srv_, &TServer::stopRefused, this, [](int error) { TRAlertPosixError(error); });

  if (QSystemTrayIcon::isSystemTrayAvailable()) createTray();

  if (!startHidden_) {
    showMainWindow(0);
  } else if (!tray_) {
    // Without a tray the window is the only way back: kept out of the way.
    showMainWindow(0);
    if (QWidget *win = TRMainWindow::instance()) win->showMinimized();
  }
  initUpdater();
  launched_ = true;
}

void TRAppDelegate::createTray() {
  tray_ = std::make_unique<TRTray>(makeTrayMenu(), TRStateIcon(srv_->state()));
  QSystemTrayIcon *icon = tray_->icon();
  icon->setToolTip(stateText_);
  connect(this, &TRAppDelegate::stateTextChanged, icon, [this, icon] { icon->setToolTip(stateText_); });
  connect(this, &TRAppDelegate::statusItemImageChanged, icon, [icon](int state) { icon->setIcon(TRStateIcon(state)); });
  connect(icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) onReopen();
  });
  icon->show();
}

void TRAppDelegate::onServerState() {
  set(hasLog_, !srv_->logFilePath().isNull(), &TRAppDelegate::hasLogChanged);
  int state = srv_->state();
  switch (state) {
    case TServer::Stopped:
    case TServer::Error:
      set(stopped_, true, &TRAppDelegate::stoppedChanged);
      set(working_, false, &TRAppDelegate::workingChanged);
      set(running_, false, &TRAppDelegate::runningChanged);
      set(stateText_, trq(state == TServer::Stopped ? "Trovia Server Stopped" : "Trovia Server Error"),
          &TRAppDelegate::stateTextChanged);
      set(startText_, trq("Start Server"), &TRAppDelegate::startTextChanged);
      break;
    case TServer::Working:
      set(stopped_, false, &TRAppDelegate::stoppedChanged);
      set(working_, true, &TRAppDelegate::workingChanged);
      set(running_, false, &TRAppDelegate::runningChanged);
      set(stateText_, trq("Trovia Server Busy"), &TRAppDelegate::stateTextChanged);
      break;
    case TServer::Running:
      set(stopped_, false, &TRAppDelegate::stoppedChanged);
      set(working_, false, &TRAppDelegate::workingChanged);
      set(running_, true, &TRAppDelegate::runningChanged);
      set(stateText_, trq("Trovia Server Running"), &TRAppDelegate::stateTextChanged);
      set(startText_, trq("Stop Server"), &TRAppDelegate::startTextChanged);
      break;
    default:
      break;
  }
  setStatusItemImage(state);
  noticeServerError(lastState_);
  lastState_ = state;
}

void TRAppDelegate::noticeServerError(int previousState) {
  // Someone looking at a window sees the error on the status page.
  if (srv_->state() != TServer::Error || previousState == TServer::Error || windowShown()) return;
  TRShowNotice(stateText_, srv_->error().isEmpty() ? trq("The server stopped unexpectedly.") : srv_->error());
}

void TRAppDelegate::setStatusItemImage(int state) { Q_EMIT statusItemImageChanged(state); }

void TRAppDelegate::initUpdater() {
  TRUpdater::applicationDidLaunch();
  TRUpdater *updater = TRUpdater::shared();
  if (!updater) return;
  connect(updater, &TRUpdater::willRelaunchApplication, this, [this] { srv_->stop(); });
  connect(updater, &TRUpdater::relaunchCancelled, this, [this] { srv_->start(); });
  connect(updater, &TRUpdater::relaunchRequested, this, &TRAppDelegate::terminate);
  updater->scheduleNextCheck();
}

void TRAppDelegate::showMainWindow(int page) {
  TRMainWindow::show(page);
  TRMainWindow *win = TRMainWindow::instance();
  if (win && !win->property("trMenuBar").toBool()) {
    win->setMenuBar(makeMenuBar(win));
    win->setProperty("trMenuBar", true);
  }
}

// Menu actions.

void TRAppDelegate::start() {
  if (srv_) srv_->start();
}

void TRAppDelegate::stop() {
  if (srv_) srv_->stop();
}

void TRAppDelegate::restart() {
  if (!srv_) return;
  srv_->stop();
  srv_->start();
}

void TRAppDelegate::toggleStart() {
  if (!srv_) return;
  if (srv_->stopped())
    srv_->start();
  else if (srv_->running())
    srv_->stop();
}

void TRAppDelegate::showAbout() {
  if (srv_ && srv_->running())
    showMainWindow(3);
  else
    aboutPanel();
}

void TRAppDelegate::aboutPanel() {
  QString name = TRCfg::instance()->appTitle();
  if (name.isEmpty()) name = QCoreApplication::applicationName();
  QMessageBox box;
  box.setWindowTitle(trq("About %1").arg(name));
  box.setIconPixmap(TRAppIconPixmap(64));
  box.setText(QStringLiteral("<b>%1</b>").arg(name.toHtmlEscaped()));
  QString version = QString::fromStdString(
      trovia::bundle::InfoValue(TRCfg::instance()->bundlePath().toStdString(), trovia::bundle::kShortVersion));
  box.setInformativeText(trq("Version %1").arg(version));
  box.exec();
}

void TRAppDelegate::showPrefs() {
  if (srv_ && srv_->running()) {
    showMainWindow(1);
    return;
  }
  if (TRDialogInfo(trq("Start server to edit preferences?"), QString(), trq("Start"), trq("Cancel")) !=
      TRAlertFirstButton)
    return;
  showMainWindow(1);
  start();
}

void TRAppDelegate::quitGUI() {
  quitGUIOnly_ = true;
  terminate();
}

void TRAppDelegate::clearUserInterfaceCache() {
  if (QWebEngineProfile *profile = TRWebScript::profile()) profile->clearHttpCache();
}

void TRAppDelegate::clearPreferences() {
  QSettings settings;
  // Only the user's own file: system-wide defaults stay as they are.
  settings.setFallbacksEnabled(false);
  settings.clear();
  settings.sync();
}

void TRAppDelegate::openLogFile() {
  if (!srv_ || srv_->logFilePath().isNull()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(srv_->logFilePath()));
}

void TRAppDelegate::installSystemDaemon() {
  QString error;
  TRHelper *helper = TRHelper::instance();
  if (!helper || !helper->installSystemDaemon(&error)) {
    if (!error.isNull()) showErrorAlert(error);
    return;
  }
  TRLog(QStringLiteral("System daemon installed"));
}

void TRAppDelegate::uninstallSystemDaemon() {
  QString error;
  TRHelper *helper = TRHelper::instance();
  if (!helper || !helper->uninstallSystemDaemon(&error)) {
    if (!error.isNull()) showErrorAlert(error);
    return;
  }
  TRLog(QStringLiteral("System daemon uninstalled"));
}

void TRAppDelegate::checkForUpdate() {
  if (TRUpdater *updater = TRUpdater::shared()) updater->checkForUpdates();
}

void TRAppDelegate::setStartAtLogin(bool on) {
  QString error;
  if (!TRAutostart::setEnabled(on, QCoreApplication::applicationFilePath(), &error)) showErrorAlert(error);
  Q_EMIT startAtLoginChanged(TRAutostart::enabled());
}

void TRAppDelegate::onShutdown() { shutdown_ = true; }

void TRAppDelegate::onReopen() {
  // A launch still under way opens the main window itself.
  if (!launched_ || terminating_) return;
  bool visible = false;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isWindow() && qobject_cast<QMainWindow *>(w)) visible = true;
  applicationShouldHandleReopen(visible);
}

bool TRAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (hasVisibleWindows) {
    // What the desktop does for an application that is activated again:
    // its front window comes forward.
    QWidget *front = TRMainWindow::instance();
    if (!front || !front->isVisible()) {
      for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QMainWindow *>(w)) front = w;
    }
    if (front) {
      front->raise();
      front->activateWindow();
    }
    return true;
  }
  showMainWindow(0);
  return false;
}

// Quitting.

TRAppDelegate::TerminateReply TRAppDelegate::applicationShouldTerminate() {
  if (!srv_) return TerminateNow;
  if (shutdown_) {
    srv_->stopFast();
    return TerminateNow;
  }
  if (srv_->stopped() || !srv_->own() || quitGUIOnly_) return TerminateNow;

  QSettings settings;
  if (settings.value(QUIT_QUIET_PREF, false).toBool()) {
    if (settings.value(QUIT_MODE_PREF, 0).toInt() == 0) srv_->stopFast();
    return TerminateNow;
  }

  QMessageBox box;
  box.setWindowTitle(TRAlertTitle());
  box.setIconPixmap(TRAppIconPixmap(64));
  box.setText(trq("Confirm Quit"));
  box.setInformativeText(trq("Would you like to keep server running in background?"));
  auto *remember = new QCheckBox(trq("Remember my choice and do not show this message again"));
  box.setCheckBox(remember);
  // One role for all three keeps them in the order given.
  QPushButton *keep = box.addButton(trq("Keep Server Running"), QMessageBox::ActionRole);
  QPushButton *cancel = box.addButton(trq("Cancel"), QMessageBox::ActionRole);
  QPushButton *quitAll = box.addButton(trq("Quit All"), QMessageBox::ActionRole);
  quitAll->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  box.setDefaultButton(keep);
  box.setEscapeButton(cancel);
  TRAssignMnemonics(&box);
  box.exec();

  QAbstractButton *answer = box.clickedButton();
  if (answer != keep && answer != quitAll) return TerminateCancel;
  if (remember->isChecked()) {
    settings.setValue(QUIT_QUIET_PREF, true);
    settings.setValue(QUIT_MODE_PREF, answer == quitAll ? 0 : 1);
    settings.sync();
  }
  // The server may have gone while the question was open.
  if (answer == quitAll) srv_->stopFast();
  return TerminateNow;
}

void TRAppDelegate::applicationWillTerminate() {
  shutdownWatch_.reset();
  // The tray item leaves the panel now; its menu is not left to the
  // window sweep at the end of main.
  tray_.reset();
}

void TRAppDelegate::terminate() {
  if (terminating_) return;
  if (applicationShouldTerminate() == TerminateCancel) return;
  terminating_ = true;
  applicationWillTerminate();
  QCoreApplication::quit();
}

void TRAppDelegate::terminateOnSignal() {
  if (terminating_) return;
  // No one is there to answer a question: the saved choice holds, and an
  // own server goes down by default.
  if (srv_ && srv_->own() && !srv_->stopped() && !quitGUIOnly_) {
    QSettings settings;
    bool keep = !shutdown_ && settings.value(QUIT_QUIET_PREF, false).toBool() &&
                settings.value(QUIT_MODE_PREF, 0).toInt() == 1;
    TRLog(keep ? QStringLiteral("Ending on a signal; the server keeps running")
               : QStringLiteral("Ending on a signal; stopping the server"));
    if (!keep) srv_->stopFast();
  }
  terminating_ = true;
  applicationWillTerminate();
  QCoreApplication::quit();
}

// The menu.

void TRAppDelegate::fillMenu(QMenu *menu, bool tray) {
  // The tray's items are carried out on the next turn of the event loop:
  // the desktop delivers them as bus calls that wait for nothing, and a
  // question must not open inside one.
  auto add = [this, menu, tray](const QString &text, auto &&slot) {
    QAction *action = menu->addAction(text);
    connect(action, &QAction::triggered, this, slot, tray ? Qt::QueuedConnection : Qt::AutoConnection);
    return action;
  };
  QAction *state = menu->addAction(QString());
  state->setEnabled(false);
  bind(state, this, [this](QAction *a) { a->setText(stateText_); }, &TRAppDelegate::stateTextChanged);
  connect(this, &TRAppDelegate::statusItemImageChanged, state, [state](int s) { state->setIcon(TRStateIcon(s)); });
  if (srv_) state->setIcon(TRStateIcon(srv_->state()));

  QAction *toggle = add(QString(), &TRAppDelegate::toggleStart);
  bind(toggle, this, [this](QAction *a) {
    a->setText(startText_);
    a->setEnabled(!working_);
  }, &TRAppDelegate::startTextChanged, &TRAppDelegate::workingChanged);
  QAction *restartItem = add(trq("Restart Server"), &TRAppDelegate::restart);
  bind(restartItem, this, [this](QAction *a) { a->setEnabled(running_); }, &TRAppDelegate::runningChanged);
  QAction *log = add(trq("Open Server Log"), &TRAppDelegate::openLogFile);
  bind(log, this, [this](QAction *a) { a->setEnabled(hasLog_); }, &TRAppDelegate::hasLogChanged);
  QAction *browser = menu->addAction(trq("Open in Browser"), this, [] { TRServerAuth::openInBrowser(); });
  bind(browser, this, [this](QAction *a) { a->setEnabled(running_); }, &TRAppDelegate::runningChanged);
  if (tray) {
    menu->addSeparator();
    add(trq("Show Trovia"), [this] { showMainWindow(0); });
    add(trq("Preferences\u2026"), &TRAppDelegate::showPrefs);
    add(trq("About Trovia"), &TRAppDelegate::showAbout);
    addStartAtLogin(menu, true);
    menu->addSeparator();
    add(trq("Quit Trovia"), &TRAppDelegate::terminate);
  }
}

void TRAppDelegate::addStartAtLogin(QMenu *menu, bool queued) {
  QAction *login = menu->addAction(trq("Start at Login"));
  login->setCheckable(true);
  login->setChecked(TRAutostart::enabled());
  connect(login, &QAction::triggered, this, &TRAppDelegate::setStartAtLogin,
          queued ? Qt::QueuedConnection : Qt::AutoConnection);
  connect(this, &TRAppDelegate::startAtLoginChanged, login, &QAction::setChecked);
}

QMenuBar *TRAppDelegate::makeMenuBar(QWidget *parent) {
  auto *bar = new QMenuBar(parent);

  QMenu *app = bar->addMenu(trq("&Trovia"));
  app->addAction(trq("About Trovia"), this, &TRAppDelegate::showAbout);
  app->addSeparator();
  QAction *prefs = app->addAction(trq("Preferences\u2026"), this, &TRAppDelegate::showPrefs);
  prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  QAction *updates = app->addAction(trq("Check for Updates\u2026"), this, &TRAppDelegate::checkForUpdate);
  updates->setVisible(TRUpdate::hasUpdater());
  addStartAtLogin(app, false);
  app->addSeparator();
  app->addAction(trq("Quit and Keep Server Running"), this, &TRAppDelegate::quitGUI);
  QAction *quit = app->addAction(trq("Quit Trovia"), this, &TRAppDelegate::terminate);
  quit->setShortcut(QKeySequence::Quit);

  QMenu *server = bar->addMenu(trq("&Server"));
  fillMenu(server, false);

  QMenu *tools = bar->addMenu(trq("T&ools"));
  tools->addAction(trq("Install System Daemon\u2026"), this, &TRAppDelegate::installSystemDaemon);
  tools->addAction(trq("Uninstall System Daemon\u2026"), this, &TRAppDelegate::uninstallSystemDaemon);
  tools->addSeparator();
  tools->addAction(trq("Clear User Interface Cache"), this, &TRAppDelegate::clearUserInterfaceCache);
  tools->addAction(trq("Clear Preferences"), this, &TRAppDelegate::clearPreferences);
  TRAssignMnemonics(bar);
  return bar;
}

std::unique_ptr<QMenu> TRAppDelegate::makeTrayMenu() {
  auto menu = std::make_unique<QMenu>();
  fillMenu(menu.get(), true);
  TRAssignMnemonics(menu.get());
  return menu;
}
