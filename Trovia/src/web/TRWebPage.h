// The web page and view of a TRWindow: the application's script dialogs,
// file chooser and filtered context menu; the application's web profile;
// and the parts every web window is made with.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

class QNetworkAccessManager;
class QWebEngineProfile;
class TRCfg;
class TRCmdTable;
class TROriginPolicy;
class TRServerOriginPolicy;
class TRWebScript;
class TRWebScripts;
class TRWebWindows;
class TServer;

// The application's web profile, named "Trovia", with the page script, the
// bridge's scheme handler and the server's access key on its requests.
// Made on first use: the web engine starts with it, so an application
// started into the tray starts none.
class TRWebProfile {
 public:
  // `cfg`, `policy` (with its server) and `scripts`, the bridges its
  // scheme handler answers for, outlive the object.
  TRWebProfile(const TRCfg &cfg, const TRServerOriginPolicy &policy, TRWebScripts &scripts);
  ~TRWebProfile();
  TRWebProfile(const TRWebProfile &) = delete;
  TRWebProfile &operator=(const TRWebProfile &) = delete;

  QWebEngineProfile *get();

 private:
  const TRCfg &cfg_;
  const TRServerOriginPolicy &policy_;
  TRWebScripts &scripts_;
  std::unique_ptr<QWebEngineProfile> profile_;
};

// What every web page and window is made with; each part outlives them.
struct TRWebParts {
  TRWebProfile &profile;
  const TRCfg &cfg;
  TServer &server;
  // Which pages may call the bridge.
  const TROriginPolicy &policy;
  // What their calls run.
  const TRCmdTable &commands;
  // The windows' bridges, each found by its id.
  TRWebScripts &scripts;
  // The open web windows.
  TRWebWindows &windows;
  // What "Open in Browser" asks the server with.
  QNetworkAccessManager &network;
};

class TRWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  TRWebPage(const TRWebParts &parts, QObject *parent);
  // The bridge that answers this page's script calls; without one (the
  // developer tools' page) every call is refused.
  void setBridge(TRWebScript *bridge) { bridge_ = bridge; }

 protected:
  void javaScriptAlert(const QUrl &origin, const QString &message) override;
  bool javaScriptConfirm(const QUrl &origin, const QString &message) override;
  bool javaScriptPrompt(const QUrl &origin, const QString &prompt, const QString &defaultText,
                        QString *result) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                          const QStringList &acceptedMimeTypes) override;

 private:
  // Script dialogs carry the application's title.
  void setAlertTitle(QWidget *alert) const;

  const TRCfg &cfg_;
  TRWebScript *bridge_ = nullptr;
};

class TRWebView : public QWebEngineView {
  Q_OBJECT

 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent *event) override;
};
