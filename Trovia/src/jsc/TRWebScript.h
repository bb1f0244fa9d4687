// The script object "trovia": a global function in every frame of the
// application's pages that runs a registered command synchronously.
//
// The page side is a small script, injected into every frame. It passes a
// call to the window through the page's prompt, answered at once on the
// main thread, or, for commands that show a modal panel, as a synchronous
// request to the "trovia:" URL scheme that the application answers from
// its event loop, so that every other window keeps working meanwhile.
// Each window tags its own requests (and only those from the
// application's own pages) with its id, which is how a request finds its
// window; a prompt comes to its page's window directly. Calls from pages
// the origin policy does not count as the application's own are refused on
// both ways.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;
class TROriginPolicy;
class TRCmdTable;
class TRCmdWindow;
class TRCmdFailure;
class TRWebScript;

// The bridges of a profile's windows, each found by the id its window puts
// on its requests, and the failures of quick calls kept until their page
// asks for the alert. The application owns one for its profile.
class TRWebScripts {
 public:
  TRWebScripts() = default;
  TRWebScripts(const TRWebScripts &) = delete;
  TRWebScripts &operator=(const TRWebScripts &) = delete;

  // The bridge object whose requests carry this id, or null.
  TRWebScript *forId(quint64 id) const { return live_.value(id); }

 private:
  friend class TRWebScript;
  struct HeldFailure {
    quint64 script;
    QString reason;
  };
  quint64 nextId_ = 1;
  QHash<quint64, TRWebScript *> live_;
  QHash<quint64, HeldFailure> held_;
};

inline constexpr const char *WEB_SCRIPT_OBJECT = "trovia";
inline constexpr const char *TRBRIDGE_SCHEME = "trovia";

// One per window: marks the window's bridge requests, refuses the others,
// and answers the calls its page makes through the prompt.
class TRWebScript : public QWebEngineUrlRequestInterceptor {
 public:
  // `win` is the window whose pages call; `policy` tells the application's
  // own pages from the others; `commands` runs what they call; `scripts`
  // is where the object is found by its id. All outlive the object.
  TRWebScript(TRCmdWindow *win, const TROriginPolicy &policy, const TRCmdTable &commands, TRWebScripts &scripts,
              QObject *parent);
  ~TRWebScript() override;
  void interceptRequest(QWebEngineUrlRequestInfo &info) override;
  TRCmdWindow *window() const { return win_; }
  const TRCmdTable &commands() const { return commands_; }
  quint64 id() const { return id_; }

  // Answers a bridge call made through the page's prompt, from `origin` in
  // a page showing `topDocument`; false refuses it (the prompt gives null).
  // Commands that run a modal panel are not run here: the reply sends the
  // page to the scheme instead, as does a failure, for its alert.
  bool answerPrompt(const QUrl &origin, const QUrl &topDocument, const QString &call, QString *reply);

  // Readies the process for the web engine (the bridge's URL scheme, no
  // sandbox when running as root). Must run before the application object.
  static void prepareProcess();
  // Puts the page script and the scheme handler on a web profile, whose
  // windows' bridges are in `scripts` (which outlives the profile).
  static void installOn(QWebEngineProfile *profile, TRWebScripts &scripts);
  // Whether a page's prompt is a bridge call.
  static bool isBridgePrompt(const QString &message);

  // Keeps a quick call's failure until the page asks for its alert.
  quint64 holdFailure(const TRCmdFailure &failure);
  void showHeldFailure(quint64 id);

 private:
  TRCmdWindow *win_;
  const TROriginPolicy &policy_;
  const TRCmdTable &commands_;
  TRWebScripts &scripts_;
  quint64 id_;
};

// Answers the bridge requests of every window of the profile.
class TRWebBridge : public QWebEngineUrlSchemeHandler {
 public:
  TRWebBridge(const TRWebScripts &scripts, QObject *parent) : QWebEngineUrlSchemeHandler(parent), scripts_(scripts) {}
  void requestStarted(QWebEngineUrlRequestJob *job) override;

 private:
  const TRWebScripts &scripts_;
};
