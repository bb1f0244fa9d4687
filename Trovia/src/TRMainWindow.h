// The main window: the media server's pages while it runs, the local status
// page while it does not.
#pragma once

#include <QPointer>

#include "TRWindow.h"

class TServer;

class TRMainWindow : public TRWindow {
  Q_OBJECT

 public:
  // Opens the main window on `page`, or moves the open one there, and
  // brings it to the front.
  static void show(int page);
  static bool hasInstance();
  static TRMainWindow *instance() { return window; }
  // The status page's URL for the local user-interface folder `guiURL`
  // with `query` (without "?").
  static QString statusPageURL(const QUrl &guiURL, const QString &query);
  // Escapes text for a URL the RFC 2396 way, over its UTF-8 bytes.
  static QString escapeForURL(const QString &text);

  void gotoURL(int page);
  QString makePageURL(int page) const;
  void closeAllWindows();

 protected:
  void windowWillClose() override;

 private:
  explicit TRMainWindow(int page);
  void onServerState();
  void loadStatusPage(const QString &query);

  static inline QPointer<TRMainWindow> window;
  TServer *srv_;
  int startPage_;
  bool clearHistory_ = false;
};
