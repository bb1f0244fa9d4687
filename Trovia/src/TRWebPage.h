// The web page and view of a TRWindow: the application's script dialogs,
// file chooser and filtered context menu.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

class TRWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  explicit TRWebPage(QObject *parent);

 protected:
  void javaScriptAlert(const QUrl &origin, const QString &message) override;
  bool javaScriptConfirm(const QUrl &origin, const QString &message) override;
  bool javaScriptPrompt(const QUrl &origin, const QString &prompt, const QString &defaultText,
                        QString *result) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                          const QStringList &acceptedMimeTypes) override;
};

class TRWebView : public QWebEngineView {
  Q_OBJECT

 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent *event) override;
};
