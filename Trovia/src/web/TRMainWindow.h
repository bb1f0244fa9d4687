// The main window: the media server's pages while it runs, the local status
// page while it does not; and the one place that keeps it.
#pragma once

#include <QPointer>

#include "web/TRWindow.h"

class TServer;

class TRMainWindow : public TRWindow {
  Q_OBJECT

 public:
  // The status page's URL for the local user-interface folder `guiURL`
  // with `query` (without "?").
  static QString statusPageURL(const QUrl &guiURL, const QString &query);
  // Escapes text for a URL the RFC 2396 way, over its UTF-8 bytes.
  static QString escapeForURL(const QString &text);

  void gotoURL(trovia::server::Page page);
  QString makePageURL(trovia::server::Page page) const;
  void closeAllWindows();

 protected:
  void windowWillClose() override;
  void webMade() override;

 private:
  friend class TRMainWindowSlot;
  TRMainWindow(const TRWebParts &parts, trovia::server::Page page);
  void onServerState();
  void loadStatusPage(const QString &query);

  TServer *srv_;
  trovia::server::Page startPage_;
  bool clearHistory_ = false;
};

// Keeps the one main window: opens it when asked, and forgets it as it
// closes (it is deleted when closed).
class TRMainWindowSlot {
 public:
  // `parts` outlive the slot and its window.
  explicit TRMainWindowSlot(const TRWebParts &parts) : parts_(parts) {}

  // Opens the main window on `page`, or moves the open one there, and
  // brings it to the front.
  void show(trovia::server::Page page);
  // The open main window, or null.
  TRMainWindow *window() const { return window_ && !window_->closed() ? window_.data() : nullptr; }

 private:
  const TRWebParts parts_;
  QPointer<TRMainWindow> window_;
};
