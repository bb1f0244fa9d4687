#include "web/TRMainWindow.h"

#include <QApplication>
#include <QScreen>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>

#include "core/TRCfg.h"
#include "web/TRWebPage.h"
#include "core/TServer.h"

namespace {

// The first window takes about two thirds of the screen's work area (never
// less than 500 by 600 where the screen has room for it).
QSize firstSize() {
  QScreen *screen = QApplication::primaryScreen();
  if (!screen) return QSize(500, 600);
  QSize area = screen->availableGeometry().size();
  QSize size = area * 2 / 3;
  return size.expandedTo(QSize(500, 600)).boundedTo(area);
}

}  // namespace

TRMainWindow::TRMainWindow(const TRWebParts &parts, trovia::server::Page firstPage)
    : TRWindow(parts, QStringLiteral("Trovia Media Server"), firstSize(), WebStart::AfterFirstDraw) {
  startPage_ = firstPage;
  // Centred on the work area; a frame saved earlier replaces this.
  if (QScreen *screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  setFrameAutosaveName(QStringLiteral("MainWindow"));
  setUsePageTitle(true);
  setMinimumSize(300, 380);
  srv_ = &parts.server;
  connect(srv_, &TServer::stateChanged, this, &TRMainWindow::onServerState);
  onServerState();
}

void TRMainWindow::webMade() {
  // The status pages before the server's first page stay out of the
  // history, whether that page loads or fails (a failed load leaves its
  // error page as the one entry); a load replaced by another one waits for
  // the next.
  connect(page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
    if (clearHistory_ && (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
                          info.status() == QWebEngineLoadingInfo::LoadFailedStatus)) {
      clearHistory_ = false;
      page()->history()->clear();
    }
  });
}

void TRMainWindowSlot::show(trovia::server::Page page) {
  TRMainWindow *win = window();
  if (!win)
    window_ = win = new TRMainWindow(parts_, page);  // owned by the window system: deleted when closed
  else
    win->gotoURL(page);
  win->bringForward();
}

QString TRMainWindow::makePageURL(trovia::server::Page page) const {
  return srv_->pageURL(QLatin1String(trovia::server::PagePath(page)));
}

void TRMainWindow::gotoURL(trovia::server::Page page) {
  if (srv_->running())
    setMainFrameURL(makePageURL(page));
  else
    startPage_ = page;
}

void TRMainWindow::onServerState() {
  if (srv_->stopped() && srv_->endedOnItsOwn()) {
    // Said in plain words, with what the server said folded away.
    setLaunchState(QStringLiteral("Server stopped unexpectedly"),
                   QStringLiteral("Trovia Media Server stopped unexpectedly"));
    loadStatusPage(srv_->error().isEmpty() ? QStringLiteral("ended")
                                           : QStringLiteral("ended!") + escapeForURL(srv_->error()));
    // As for any stop, the pages' other windows go; an error leaves them.
    if (srv_->state() == TServer::Stopped) closeAllWindows();
    return;
  }
  switch (srv_->state()) {
    case TServer::Stopped:
      setLaunchState(QStringLiteral("Server stopped"), QStringLiteral("Trovia Media Server is not running"));
      loadStatusPage(QString());
      closeAllWindows();
      break;
    case TServer::Working:
      setLaunchState(QStringLiteral("Server busy"), QStringLiteral("Trovia Media Server is starting"));
      loadStatusPage(QStringLiteral("busy"));
      break;
    case TServer::Running:
      setLaunchState(QStringLiteral("Server running"), QStringLiteral("Opening Trovia Media Server"));
      setMainFrameURL(makePageURL(startPage_));
      startPage_ = trovia::server::Page::Library;
      clearHistory_ = true;
      break;
    case TServer::Error:
      setLaunchState(QStringLiteral("Server error"), QStringLiteral("Trovia Media Server stopped"));
      loadStatusPage(srv_->error().isNull() ? QString() : QStringLiteral("!") + escapeForURL(srv_->error()));
      break;
    default:
      break;
  }
}

QString TRMainWindow::escapeForURL(const QString &text) {
  static const QByteArray kept = "-_.!~*'();/?:@&=+$,";
  QString out;
  for (char c : text.toUtf8()) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || kept.contains(c))
      out += QLatin1Char(c);
    else
      out += QStringLiteral("%%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
  }
  return out;
}

QString TRMainWindow::statusPageURL(const QUrl &guiURL, const QString &query) {
  QString url = guiURL.toString(QUrl::FullyEncoded) + QStringLiteral("index.html");
  if (!query.isEmpty()) url += '?' + query;
  return url;
}

void TRMainWindow::loadStatusPage(const QString &query) {
  setMainFrameURL(statusPageURL(parts_.cfg.guiURL(), query));
}

void TRMainWindow::closeAllWindows() {
  for (TRWindow *win : parts_.windows.all())
    if (win != this) win->close();
}

void TRMainWindow::windowWillClose() {
  disconnect(srv_, &TServer::stateChanged, this, nullptr);
  TRWindow::windowWillClose();
}
