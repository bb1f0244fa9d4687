/*
 * Constructs the application's long-lived parts and carries requests between them. Player state
 * from a page goes to the desktop's media controls, and their commands come back as script run in
 * the main window. For the updater, the page on show is reduced to a path and later reopened once
 * the server is running.
 */
#include "app/TRApp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "app/TRAppMenus.h"
#include "app/TRCommands.h"
#include "core/TRCfg.h"
#include "desktop/TRAppearance.h"
#include "desktop/TRLogViewer.h"
#include "desktop/TRScreenReader.h"
#include "desktop/TRShutdownWatch.h"
#include "desktop/TRTermSignals.h"
#include "desktop/TRHelper.h"
#include "core/TRLog.h"
#include "desktop/TRMediaPlayer.h"
#include "update/TRUpdate.h"
#include "core/TServer.h"

TRApp::TRApp() : TRApp(TRCfg::forRunningBundle()) {}

// Members are built in the order the class declares them, whatever the order written here. Several
// keep or receive earlier ones, such as childSignals_ for the server, so moving a declaration can
// hand out a part that is not built yet.
TRApp::TRApp(std::unique_ptr<TRCfg> cfg)
    : cfg_(std::move(cfg)),
      server_(std::make_unique<TServer>(*cfg_, childSignals_)),
      helper_(TRHelper::forBundle(cfg_->bundlePath())),
      policy_(*server_, cfg_->guiURL()),
      updater_(TRUpdater::forBundle(cfg_->bundlePath())),
      profile_(*cfg_, policy_, scripts_),
      commands_(TRAppCommandTable(), *this),
      web_{profile_, *cfg_, *server_, policy_, commands_, scripts_, windows_, network_},
      mainWindow_(web_) {}

TRApp::~TRApp() = default;

TRSingleApp::Claim TRApp::claimSession(const QString &identifier) {
  single_ = std::make_unique<TRSingleApp>(identifier);
  return single_->claim();
}

void TRApp::followDesktop(bool screenReader) {
  appearance_ = std::make_unique<TRAppearanceWatch>();
  // Qt's accessibility follows a screen reader, reported now or later.
  screenReader_ = std::make_unique<TRScreenReaderWatch>(screenReader);
  termSignals_ = std::make_unique<TRTermSignals>();
}

TRShutdownWatch &TRApp::startShutdownWatch() {
  shutdownWatch_ = std::make_unique<TRShutdownWatch>();
  return *shutdownWatch_;
}

TRTray &TRApp::startTray(TRAppActions &actions) {
  tray_ = std::make_unique<TRTray>(status_, actions);
  return *tray_;
}

void TRApp::endLaunchParts() {
  // Resetting an empty pointer does nothing, so the delegate may call this both when terminating
  // and when sweeping the windows.
  shutdownWatch_.reset();
  // The tray item leaves the panel now; its menu is not left to the
  // window sweep at the end of the program.
  tray_.reset();
}

void TRApp::startAtLoginChanged(bool on) { Q_EMIT status_.startAtLoginChanged(on); }

void TRApp::mediaStateChanged(const QJsonObject &state) {
  // The controls go up with the first music played, once.
  if (!media_ && !mediaTried_) {
    // Set before the attempt, so a failure is logged once and not again with each later state.
    mediaTried_ = true;
    trovia::Error why;
    media_ = TRMediaPlayer::onSessionBus(&why);
    if (!media_) {
      TRLog(QStringLiteral("No media controls for the desktop: %1").arg(TRErrorText(why)));
      return;
    }
    // What the desktop asks goes to the page of the main window, which
    // plays the music.
    QObject::connect(media_.get(), &TRMediaPlayer::command, media_.get(), [this](const QString &name, double seconds) {
      TRMainWindow *win = mainWindow_.window();
      if (!win || !win->page()) return;
      if (name == QLatin1StringView("raise")) {
        win->bringForward();
        return;
      }
      // The name is quoted and escaped by writing it as a JSON array and cutting off the brackets:
      // next becomes ["next"], then "next". The && skips pages that define no troviaMedia.
      const QString call = QStringLiteral("window.troviaMedia && window.troviaMedia.command(%1, %2)")
                               .arg(QString::fromUtf8(QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact)).mid(1).chopped(1))
                               .arg(seconds);
      win->page()->runJavaScript(call);
    });
  }
  if (media_) media_->update(state);
}

QString TRApp::serverPage() const {
  TRMainWindow *win = mainWindow_.window();
  if (!win) return QString();
  QUrl url(win->mainFrameURL());
  // Keeps path, query and fragment, such as /library?a=1; showServerPage has the server's pageURL
  // supply the rest.
  return server_->isServerURL(url) ? url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority) : QString();
}

void TRApp::showServerPage(const QString &page) {
  auto show = [this, page] {
    TRMainWindow *win = mainWindow_.window();
    if (!win || !server_->running()) return false;
    // Only a page of the server itself.
    QUrl url(server_->pageURL(page));
    if (url.isValid() && server_->isServerURL(url)) win->setMainFrameURL(url.toString());
    // True means there is nothing left to wait for, even when the page was refused as not the
    // server's.
    return true;
  };
  if (show()) return;
  // Deleting the guard ends the connection after the first success. As the server's child it also
  // goes with the server if that never runs.
  auto *guard = new QObject(server_.get());
  QObject::connect(server_.get(), &TServer::stateChanged, guard, [show, guard] {
    if (show()) guard->deleteLater();
  });
}

bool TRApp::serverStopped() const { return server_->stopped(); }

void TRApp::whenServerStopped(QObject *context, std::function<void()> stopped) {
  // Reports changes only: a server already stopped triggers no call now, so ask serverStopped
  // first. The callback can run more than once, until `context` is destroyed.
  QObject::connect(server_.get(), &TServer::stateChanged, context, [this, stopped] {
    if (server_->stopped()) stopped();
  });
}
