#include "app/TRAppDelegate.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebEngineProfile>

#include "desktop/TRAlert.h"
#include "app/TRApp.h"
#include "desktop/TRAppIcons.h"
#include "app/TRAppMenus.h"
#include "desktop/TRAutostart.h"
#include "core/TRCfg.h"
#include "desktop/TRDesktopNotice.h"
#include "desktop/TRHelper.h"
#include "core/TRLog.h"
#include "desktop/TRLogViewer.h"
#include "web/TRMainWindow.h"
#include "desktop/TRMnemonics.h"
#include "desktop/TRServerAuth.h"
#include "desktop/TRShutdownWatch.h"
#include "update/TRUpdate.h"
#include "web/TRWebPage.h"
#include "core/TServer.h"
#include "trovia/bundle.h"
#include "trovia/msg.h"

namespace {

QString trq(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

// The platform's standard alert for an error: its first line as the
// message, the rest as the details.
void showErrorAlert(const QString &error) {
  QString message = error.section(QLatin1Char('\n'), 0, 0);
  QString detail = error.section(QLatin1Char('\n'), 1).trimmed();
  TRDialogAlert(TRAlertWarning, message, detail.isEmpty() ? QString() : detail);
}

}  // namespace

TRAppDelegate::TRAppDelegate(TRApp &app) : app_(app), cfg_(app.cfg()), status_(app.status()) {}

TRAppDelegate::~TRAppDelegate() = default;

QSystemTrayIcon *TRAppDelegate::trayIcon() const { return app_.tray() ? app_.tray()->icon() : nullptr; }

bool TRAppDelegate::windowShown() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && !w->isMinimized() && qobject_cast<QMainWindow *>(w)) return true;
  return false;
}

void TRAppDelegate::applicationDidFinishLaunching() {
  beta1Hidden_ = true;
  const TRCfg *cfg = &cfg_;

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
  if (!trovia::msg::Load(msgFolder.toStdString(), "gui"))
    TRDialogError(QStringLiteral("Localization messages not found"), msgFolder, QStringLiteral("Continue"));
  // The start item was titled before the catalogue was there; the launch's
  // working state keeps whatever title it finds.
  status_.retitle();

  connect(&app_.startShutdownWatch(), &TRShutdownWatch::willPowerOff, this, &TRAppDelegate::onShutdown);

  srv_ = &app_.server();
  srv_->start();
  onServerState();
  connect(srv_, &TServer::stateChanged, this, &TRAppDelegate::onServerState);
  connect(srv_, &TServer::stopRefused, this, [](int error) { TRAlertPosixError(error); });

  if (QSystemTrayIcon::isSystemTrayAvailable()) createTray();

  if (!startHidden_) {
    showMainWindow(trovia::server::Page::Library);
  } else if (!app_.tray()) {
    // Without a tray the window is the only way back: kept out of the way.
    showMainWindow(trovia::server::Page::Library);
    if (QWidget *win = app_.mainWindow().window()) win->showMinimized();
  }
  initUpdater();
  launched_ = true;
}

void TRAppDelegate::createTray() {
  app_.startTray(*this).icon()->show();
}

void TRAppDelegate::onServerState() {
  int state = srv_->state();
  status_.update(state, !srv_->logFilePath().isNull());
  noticeServerError(lastState_);
  lastState_ = state;
}

void TRAppDelegate::noticeServerError(int previousState) {
  // Someone looking at a window sees the error on the status page.
  if (srv_->state() != TServer::Error || previousState == TServer::Error || windowShown()) return;
  TRShowNotice(status_.stateText(), srv_->error().isEmpty() ? trq("The server stopped unexpectedly.") : srv_->error());
}

void TRAppDelegate::initUpdater() {
  TRUpdater::applicationDidLaunch(app_, app_.takeRelaunchHandover());
  TRUpdater *updater = app_.updater();
  if (!updater) return;
  updater->setHost(&app_);
  connect(updater, &TRUpdater::willRelaunchApplication, this, [this] { srv_->stop(); });
  connect(updater, &TRUpdater::relaunchCancelled, this, [this] { srv_->start(); });
  connect(updater, &TRUpdater::relaunchRequested, this, &TRAppDelegate::terminate);
  updater->scheduleNextCheck();
}

void TRAppDelegate::showMainWindow(trovia::server::Page page) {
  app_.mainWindow().show(page);
  TRMainWindow *win = app_.mainWindow().window();
  if (win && !win->property("trMenuBar").toBool()) {
    win->setMenuBar(TRMakeMenuBar(status_, *this, win));
    win->setProperty("trMenuBar", true);
  }
}

// Menu actions.

void TRAppDelegate::restart() {
  if (srv_) srv_->restart();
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
    showMainWindow(trovia::server::Page::About);
  else
    aboutPanel();
}

void TRAppDelegate::aboutPanel() {
  QString name = cfg_.appTitle();
  if (name.isEmpty()) name = QCoreApplication::applicationName();
  QMessageBox box;
  box.setWindowTitle(trq("About %1").arg(name));
  box.setIconPixmap(TRAppIconPixmap(64));
  box.setText(QStringLiteral("<b>%1</b>").arg(name.toHtmlEscaped()));
  QString version = QString::fromStdString(
      trovia::bundle::InfoValue(cfg_.bundlePath().toStdString(), trovia::bundle::kShortVersion));
  box.setInformativeText(trq("Version %1").arg(version));
  box.exec();
}

void TRAppDelegate::showPrefs() {
  if (srv_ && srv_->running()) {
    showMainWindow(trovia::server::Page::Preferences);
    return;
  }
  if (TRDialogInfo(trq("Start server to edit preferences?"), QString(), trq("Start"), trq("Cancel")) !=
      TRAlertFirstButton)
    return;
  showMainWindow(trovia::server::Page::Preferences);
  if (srv_) srv_->start();
}

void TRAppDelegate::quitGUI() {
  quitGUIOnly_ = true;
  terminate();
}

void TRAppDelegate::clearUserInterfaceCache() {
  app_.profile().get()->clearHttpCache();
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
  TROpenLogFile(app_.logViewer(), srv_->logFilePath(), trq("Server Log"));
}

void TRAppDelegate::installSystemDaemon() {
  trovia::Error error;
  TRHelper *helper = app_.helper();
  if (!helper || !helper->installSystemDaemon(&error)) {
    if (!error.description.empty()) showErrorAlert(TRErrorText(error));
    return;
  }
  TRLog(QStringLiteral("System daemon installed"));
}

void TRAppDelegate::uninstallSystemDaemon() {
  trovia::Error error;
  TRHelper *helper = app_.helper();
  if (!helper || !helper->uninstallSystemDaemon(&error)) {
    if (!error.description.empty()) showErrorAlert(TRErrorText(error));
    return;
  }
  TRLog(QStringLiteral("System daemon uninstalled"));
}

void TRAppDelegate::checkForUpdate() {
  if (TRUpdater *updater = app_.updater()) updater->checkForUpdates();
}

bool TRAppDelegate::canCheckForUpdates() const { return app_.updater() != nullptr; }

void TRAppDelegate::setStartAtLogin(bool on) {
  trovia::Error error;
  if (!TRAutostart::setEnabled(on, QCoreApplication::applicationFilePath(), &error)) showErrorAlert(TRErrorText(error));
  Q_EMIT status_.startAtLoginChanged(TRAutostart::enabled());
}

void TRAppDelegate::openInBrowser() {
  if (srv_) TRServerAuth::openInBrowser(*srv_, app_.network());
}

void TRAppDelegate::onShutdown() {
  shutdown_ = true;
  TRLog(QStringLiteral("The system is powering off; the server stops with the application"));
}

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
    QWidget *front = app_.mainWindow().window();
    if (!front || !front->isVisible()) {
      for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QMainWindow *>(w)) front = w;
    }
    if (front) {
      // A minimized one is shown again first.
      if (front->isMinimized()) front->setWindowState((front->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
      front->show();
      front->raise();
      front->activateWindow();
    }
    return true;
  }
  showMainWindow(trovia::server::Page::Library);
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

  std::optional<TRServerAtQuit> saved = TRSavedServerAtQuit();
  TRServerAtQuit choice = saved ? *saved : TRAskServerAtQuit();
  if (choice == TRServerAtQuit::Cancel) return TerminateCancel;
  // The server may have gone while the question was open.
  if (choice == TRServerAtQuit::Stop) srv_->stopFast();
  return TerminateNow;
}

void TRAppDelegate::finishTermination() {
  // The tray icon and its menu go before the windows are swept away.
  applicationWillTerminate();
  // Pages go before the web profile they belong to, and what they hand
  // over for later deletion goes with them, while the application's
  // caches still know about it. Menus are top-level widgets too, owned by
  // their windows: only the windows without a parent are deleted, each
  // taking its own along.
  QList<QPointer<QWidget>> windows;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (!w->parentWidget()) windows << w;
  for (const QPointer<QWidget> &w : windows) delete w.data();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TRAppDelegate::applicationWillTerminate() { app_.endLaunchParts(); }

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
    bool keep = !shutdown_ && TRSavedServerAtQuit() == TRServerAtQuit::Keep;
    TRLog(keep ? QStringLiteral("Ending on a signal; the server keeps running")
               : QStringLiteral("Ending on a signal; stopping the server"));
    if (!keep) srv_->stopFast();
  }
  terminating_ = true;
  applicationWillTerminate();
  QCoreApplication::quit();
}
