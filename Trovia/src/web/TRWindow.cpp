#include "web/TRWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>

#include <utility>

#include "core/TRCfg.h"
#include "core/TRLog.h"
#include "desktop/TRLaunchView.h"
#include "desktop/TRExternalURL.h"
#include "web/TRWebPage.h"
#include "core/TServer.h"
#include "web/TRZoom.h"
#include "jsc/TRWebScript.h"

namespace {

// How far a new window sits from the window it cascades from.
constexpr int kCascadeStep = 22;
constexpr const char *kFramesGroup = "Frames";

}  // namespace

TRWindow::TRWindow(const TRWebParts &parts, const QString &title, QSize size, WebStart start) : parts_(parts) {
  setAttribute(Qt::WA_DeleteOnClose);
  parts_.windows.list_.append(this);
  if (!title.isNull()) setWindowTitle(title);
  resize(size);
  if (start == WebStart::Now) {
    makeWeb();
    setCentralWidget(web_);
    return;
  }
  // The window goes on screen with plain widgets; the web engine starts
  // once they are drawn (or after a second, for a window that is never
  // drawn, such as one minimized at once).
  launch_ = new TRLaunchView(this);
  setCentralWidget(launch_);
  connect(launch_, &TRLaunchView::drawn, this, &TRWindow::makeWeb, Qt::QueuedConnection);
  QTimer::singleShot(1000, this, &TRWindow::makeWeb);
}

void TRWindow::makeWeb() {
  if (web_ || closed_) return;
  web_ = new TRWebView(this);
  page_ = new TRWebPage(parts_, web_);
  web_->setPage(page_);
  script_ = new TRWebScript(this, parts_.policy, parts_.commands, parts_.scripts, this);
  page_->setUrlRequestInterceptor(script_);
  page_->setBridge(script_);

  QWebEngineSettings *settings = page_->settings();
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  // A file page (the local status page) reaches no other file and no other
  // origin: it needs only itself and the bridge, which it calls through its
  // prompt. A file dropped on a window never replaces the page either.
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  // A page may show one of its elements on the whole screen (the viewer's
  // video); the window follows, and goes back as it was.
  settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);

  TRAddZoomShortcuts(this, web_);
  web_->installEventFilter(this);

  connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString &pageTitle) {
    // The engine reports the URL as title for a document without one.
    if (usePageTitle_ && pageTitle != page_->url().toString()) setWindowTitle(pageTitle);
  });
  connect(page_, &QWebEnginePage::loadingChanged, this, &TRWindow::onLoadingChanged);
  connect(page_, &QWebEnginePage::renderProcessTerminated, this, &TRWindow::onPageProcessEnded);
  connect(page_, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest &request) {
    // Pages get no windows of their own this way: the default browser opens it.
    TROpenExternalURL(parts_.server, parts_.network, request.requestedUrl());
  });
  connect(page_, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
  connect(page_, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
    request.accept();
    // The whole screen is the page's: the menu bar goes while it has it.
    if (QWidget *bar = menuWidget()) bar->setVisible(!request.toggleOn());
    if (request.toggleOn()) {
      wasMaximized_ = isMaximized();
      showFullScreen();
    } else if (wasMaximized_) {
      showMaximized();
    } else {
      showNormal();
    }
  });
  auto *inspect = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I), this);
  connect(inspect, &QShortcut::activated, this, &TRWindow::showWebInspector);
  if (launch_) {
    // The launch view stays until the first page has loaded, so that the
    // window never shows an empty web view.
    web_->hide();
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
      if (!launch_ || info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
      bool hadFocus = launch_->hasFocus() || isActiveWindow();
      setCentralWidget(web_);  // deletes the launch view
      launch_ = nullptr;
      web_->show();
      if (hadFocus) web_->setFocus();
    });
  }
  webMade();
  Q_EMIT webReady();
  if (!pendingURL_.isNull()) page_->setUrl(QUrl(std::exchange(pendingURL_, QString())));
}

void TRWindow::setLaunchState(const QString &state, const QString &title) {
  if (launch_) launch_->setState(state, title);
}

TRWindow::~TRWindow() {
  parts_.windows.list_.removeOne(this);
  webName_.clear();
  userProps_.clear();
  inspector_.reset();
  // A drop's files are forgotten whenever a web window goes.
  parts_.windows.dropped_.reset();
}

QString TRWindow::mainFrameURL() const {
  return page_ ? page_->url().toString(QUrl::FullyEncoded) : QUrl(pendingURL_).toString(QUrl::FullyEncoded);
}

void TRWindow::setMainFrameURL(const QString &url) {
  if (!page_) {
    pendingURL_ = url;  // loaded as soon as the web view is made
    return;
  }
  asked_ = QUrl(url);
  askedDuring_ = page_->isLoading() ? lastLoad_ : QUrl();
  reasked_ = false;
  lastLoad_ = asked_;
  page_->setUrl(asked_);
}

namespace {
bool sameURL(const QUrl &a, const QUrl &b) { return a.toString(QUrl::FullyEncoded) == b.toString(QUrl::FullyEncoded); }
}  // namespace

void TRWindow::followAsked(const QWebEngineLoadingInfo &info) {
  if (asked_.isEmpty()) return;
  if (sameURL(info.url(), asked_) || askedDuring_.isEmpty() || !sameURL(info.url(), askedDuring_) || reasked_) {
    // Shown, or replaced by the page's own way elsewhere.
    asked_.clear();
    return;
  }
  // A page asked for while another one was loading can lose to it: the
  // engine sometimes drops the newer load when the older one is about to
  // show, and the window would stay on the older page (a status page that
  // says "busy" for a server that has stopped, say). The newer one is
  // asked for again, once, unless it has come after all.
  QTimer::singleShot(0, this, [this] {
    if (!page_ || closed_ || asked_.isEmpty() || page_->isLoading() || sameURL(page_->url(), asked_)) return;
    reasked_ = true;
    page_->setUrl(asked_);
  });
}

void TRWindow::onLoadingChanged(const QWebEngineLoadingInfo &info) {
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) lastLoad_ = info.url();
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
      info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
    followAsked(info);
  // A load replaced by another one ends as "stopped": that is not a failure.
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
  QString text = info.errorString();
  QUrl url = info.url();
  QPointer<TRWindow> self(this);
  // Shown from the event loop, not inside the engine's callback.
  QTimer::singleShot(0, this, [self, text, url] {
    if (!self) return;
    QMessageBox box(QMessageBox::Critical, self->parts_.cfg.appTitle(), text, QMessageBox::Ok, self);
    box.setInformativeText(url.toDisplayString());
    box.exec();
  });
}

void TRWindow::onPageProcessEnded(QWebEnginePage::RenderProcessTerminationStatus status, int code) {
  if (status == QWebEnginePage::NormalTerminationStatus || closed_) return;
  // The engine ends a page's process that crashed, ran out of memory or
  // sent it a message it refuses, and the window would stay blank. The page
  // that was showing or loading is loaded again, unless a process ended
  // less than ten seconds before: a page that takes its process down each
  // time is not loaded on and on.
  QUrl url = lastLoad_.isEmpty() ? page_->url() : lastLoad_;
  bool again = !url.isEmpty() && (!lastProcessEnd_.isValid() || lastProcessEnd_.hasExpired(10000));
  lastProcessEnd_.start();
  TRLog(QStringLiteral("The process of the page %1 ended (%2, code %3)%4")
            .arg(url.toDisplayString(),
                 status == QWebEnginePage::CrashedTerminationStatus ? QStringLiteral("crashed")
                 : status == QWebEnginePage::KilledTerminationStatus ? QStringLiteral("killed")
                                                                     : QStringLiteral("ended abnormally"))
            .arg(code)
            .arg(again ? QStringLiteral(": loading it again") : QString()));
  if (!again) return;
  // From the event loop: the engine is still reporting the end.
  QTimer::singleShot(0, this, [this, url] {
    if (page_ && !closed_) page_->setUrl(url);
  });
}

bool TRWindow::eventFilter(QObject *watched, QEvent *event) {
  if (watched == web_ && event->type() == QEvent::Drop) parts_.windows.noteDrop(static_cast<QDropEvent *>(event)->mimeData());
  // The page's own drop handler runs as well.
  return QMainWindow::eventFilter(watched, event);
}

void TRWebWindows::noteDrop(const QMimeData *data) {
  QStringList paths;
  for (const QUrl &url : data->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  dropped_ = paths.isEmpty() ? std::nullopt : std::optional(paths);
}

std::optional<QStringList> TRWindow::droppedFiles() const { return parts_.windows.dropped_; }

QSize TRWindow::contentSize() const { return centralWidget()->size(); }

void TRWindow::bringForward() {
  // A minimized window comes back as it was before (maximized or not):
  // raising and activating alone leave it hidden.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

QList<TRCmdWindow *> TRWindow::openWindows() const {
  QList<TRCmdWindow *> all;
  for (TRWindow *win : parts_.windows.all()) all << win;
  return all;
}

TRCmdWindow *TRWindow::makeWindow(const QString &title, QSize size, TRCmdWindow *from, const QString &webName,
                                  const QString &frameName) {
  auto *created = new TRWindow(parts_, title, size);  // deleted when closed
  created->setWebName(webName);
  created->cascadeFrom(dynamic_cast<TRWindow *>(from));
  if (!frameName.isNull()) created->setFrameAutosaveName(frameName);
  return created;
}

QString TRWindow::serverPageURL(trovia::server::Page page) const {
  return parts_.server.pageURL(QLatin1String(trovia::server::PagePath(page)));
}

void TRWindow::showWebInspector() {
  if (!page_) return;
  if (!inspector_) {
    inspector_ = std::make_unique<QWebEngineView>();
    // A page of the application's kind, so that the tools' own dialogs look
    // like the others and their frames are refused by the bridge.
    auto *tools = new TRWebPage(parts_, inspector_.get());
    inspector_->setPage(tools);
    page_->setDevToolsPage(tools);
    inspector_->setWindowTitle(QStringLiteral("Web Inspector"));
    inspector_->resize(900, 600);
  }
  inspector_->show();
  inspector_->raise();
}

void TRWindow::closeEvent(QCloseEvent *event) {
  if (!closed_) {
    closed_ = true;
    parts_.windows.list_.removeOne(this);
    saveFrame();
    windowWillClose();
  }
  QMainWindow::closeEvent(event);
}

void TRWindow::windowWillClose() {
  if (inspector_) inspector_->close();
  // Stops loading and the page's scripts.
  if (page_) page_->triggerAction(QWebEnginePage::Stop);
}

void TRWindow::cascadeFrom(const QWidget *parent) {
  QPoint corner = parent ? parent->frameGeometry().topLeft() + QPoint(kCascadeStep, kCascadeStep) : QPoint(0, 0);
  if (QScreen *screen = parent ? parent->screen() : QApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    QSize size = frameGeometry().size();
    // Keep it on the screen: start again at the top left when it would leave.
    if (corner.x() + size.width() > area.right() || corner.y() + size.height() > area.bottom())
      corner = area.topLeft();
  }
  move(corner);
}

bool TRWindow::setFrameAutosaveName(const QString &name) {
  for (TRWindow *other : parts_.windows.all())
    if (other != this && other->autosaveName_ == name) return false;
  autosaveName_ = name;
  QRect saved = QSettings().value(QStringLiteral("%1/%2").arg(kFramesGroup, name)).toRect();
  if (saved.isValid()) {
    // Only a frame that still meets a screen is taken.
    for (QScreen *screen : QApplication::screens())
      if (screen->availableGeometry().intersects(saved)) {
        setGeometry(saved);
        break;
      }
  }
  return true;
}

void TRWindow::saveFrame() {
  // The full screen is the page's moment, not the window's frame.
  if (autosaveName_.isEmpty() || isFullScreen()) return;
  QSettings().setValue(QStringLiteral("%1/%2").arg(kFramesGroup, autosaveName_), geometry());
}

void TRWindow::moveEvent(QMoveEvent *event) {
  QMainWindow::moveEvent(event);
  saveFrame();
}

void TRWindow::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  saveFrame();
}
