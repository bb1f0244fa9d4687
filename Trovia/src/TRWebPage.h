// The web page and view of a TRWindow: the application's script dialogs,
// file chooser and filtered context menu.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

class TRWebScript;

class TRWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  explicit TRWebPage(QObject *parent);
  // The bridge that answers this page's script calls; without one (the
  // developer tools' page) every call is refused.
  void setBridge(TRWebScript *bridge) { bridge_ = bridge; }

  // The application's web profile, named "Trovia", with the page script
  // and the bridge's scheme handler installed; made on first use.
  static QWebEngineProfile *profile();

 protected:
  void javaScriptAlert(const QUrl &origin, const QString &message) override;
  bool javaScriptConfirm(const QUrl &origin, const QString &message) override;
  bool javaScriptPrompt(const QUrl &origin, const QString &prompt, const QString &defaultText,
                        QString *result) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                          const QStringList &acceptedMimeTypes) override;

 private:
  TRWebScript *bridge_ = nullptr;
};

class TRWebView : public QWebEngineView {
  Q_OBJECT

 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent *event) override;
};
