// The script object "trovia": a global function in every frame of the
// application's pages that runs a registered command synchronously.
//
// The page side is a small script, injected into every frame, that sends
// the call as a synchronous request to the "trovia:" URL scheme. The
// request is answered on the main thread by the scheme handler, so a
// command that shows a modal dialog leaves every other window working.
// Each window tags its own requests (and only those from the
// application's own pages) with its id, which is how a call finds its
// window and how calls from other origins are refused.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;
class TRWindow;

inline constexpr const char *WEB_SCRIPT_OBJECT = "trovia";
inline constexpr const char *TRBRIDGE_SCHEME = "trovia";

// One per window: marks the window's bridge requests, refuses the others.
class TRWebScript : public QWebEngineUrlRequestInterceptor {
 public:
  explicit TRWebScript(TRWindow *win);
  ~TRWebScript() override;
  void interceptRequest(QWebEngineUrlRequestInfo &info) override;
  TRWindow *window() const { return win_; }
  quint64 id() const { return id_; }

  // The application's own pages: the media server's loopback origin at its
  // current port, and the local user-interface folder.
  static bool isOwnOrigin(const QUrl &initiator, const QUrl &topDocument);
  // Readies the process for the web engine (the bridge's URL scheme, no
  // sandbox when running as root). Must run before the application object.
  static void prepareProcess();
  // The application's web profile, named "Trovia", with the script and the
  // scheme handler installed; made on first use.
  static QWebEngineProfile *profile();
  // The window a bridge request with this id came from, or null.
  static TRWindow *windowForId(quint64 id);

 private:
  TRWindow *win_;
  quint64 id_;
};

// Answers the bridge requests of every window of the profile.
class TRWebBridge : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob *job) override;
};
