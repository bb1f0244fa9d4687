// The one kind of window that shows web content: a titled window whose
// whole content is one web view of the application's profile.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonValue>
#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

#include "web/TRWebPage.h"
#include "cmd/TRCmdWindow.h"

class QMimeData;
class QWebEngineView;
class QWebEngineLoadingInfo;
class TRLaunchView;
class TRWebScript;
class TRWindow;

// The open web windows, oldest first, and the files of the last drop on
// any of them, forgotten whenever a window goes. The application owns one
// for all its windows.
class TRWebWindows {
 public:
  TRWebWindows() = default;
  TRWebWindows(const TRWebWindows &) = delete;
  TRWebWindows &operator=(const TRWebWindows &) = delete;

  // Every open web window, in the order they were made: a copy, which
  // stays as it is while windows close.
  QList<TRWindow *> all() const { return list_; }
  // Records the files of a drop that reaches a page (replacing those of
  // the last drop): what `dndFiles` gives the page.
  void noteDrop(const QMimeData *data);

 private:
  friend class TRWindow;
  QList<TRWindow *> list_;
  std::optional<QStringList> dropped_;
};

class TRWindow : public QMainWindow, public TRCmdWindow {
  Q_OBJECT

 public:
  // When the web view is made: with the window, or once the window has
  // been drawn with plain widgets showing the launch state, so that a
  // window is on screen before the web engine has started.
  enum class WebStart { Now, AfterFirstDraw };

  // A null title leaves the title to the pages. `size` is the content size.
  // `parts` outlive the window.
  TRWindow(const TRWebParts &parts, const QString &title, QSize size, WebStart start = WebStart::Now);
  ~TRWindow() override;

  // What script commands see of a window.
  QString mainFrameURL() const override;
  void setMainFrameURL(const QString &url) override;
  QHash<QString, QJsonValue> &userProps() override { return userProps_; }
  const QString &webName() const override { return webName_; }
  QSize contentSize() const override;
  void bringForward() override;
  void closeWindow() override { close(); }
  QList<TRCmdWindow *> openWindows() const override;
  TRCmdWindow *makeWindow(const QString &title, QSize size, TRCmdWindow *from, const QString &webName,
                          const QString &frameName) override;
  QString serverPageURL(trovia::server::Page page) const override;
  std::optional<QStringList> droppedFiles() const override;

  bool usePageTitle() const { return usePageTitle_; }
  void setUsePageTitle(bool use) { usePageTitle_ = use; }
  void setWebName(const QString &name) { webName_ = name; }
  // Null until the web view is made (see webReady).
  QWebEngineView *web() const { return web_; }
  TRWebPage *page() const { return page_; }
  // What the launch view says while the web view is not yet shown.
  void setLaunchState(const QString &state, const QString &title);

 Q_SIGNALS:
  // The web view and its page exist now.
  void webReady();

 public:

  // Places this window's top-left corner one cascade step below and to the
  // right of `parent`'s, kept on the screen.
  void cascadeFrom(const QWidget *parent);
  // Saves the frame under `name` from now on, taking a frame saved earlier
  // under it. False (and nothing changes) when another window has the name.
  bool setFrameAutosaveName(const QString &name);
  const QString &frameAutosaveName() const { return autosaveName_; }
  // Whether the window has closed (it is deleted soon after).
  bool closed() const { return closed_; }

  // Opens the developer tools for this window's page in a window of their own.
  void showWebInspector();

 protected:
  void closeEvent(QCloseEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  // The window is closing: its page stops.
  virtual void windowWillClose();
  // The web view and its page have just been made.
  virtual void webMade() {}

 private:
  void makeWeb();
  void onLoadingChanged(const QWebEngineLoadingInfo &info);
  // After a load has ended: makes sure the page last asked for is the one shown.
  void followAsked(const QWebEngineLoadingInfo &info);
  void onPageProcessEnded(QWebEnginePage::RenderProcessTerminationStatus status, int code);
  void saveFrame();

 protected:
  const TRWebParts parts_;

 private:
  QWebEngineView *web_ = nullptr;
  TRWebPage *page_ = nullptr;
  TRWebScript *script_ = nullptr;
  TRLaunchView *launch_ = nullptr;  // until the first page has loaded
  QString pendingURL_;                    // asked for before the page existed
  QUrl lastLoad_;                         // the page last started
  QUrl asked_;                            // by setMainFrameURL, until it is shown
  QUrl askedDuring_;                      // the load it was asked during
  bool reasked_ = false;
  QElapsedTimer lastProcessEnd_;          // when the page's process last ended abnormally
  std::unique_ptr<QWebEngineView> inspector_;
  QHash<QString, QJsonValue> userProps_;
  bool usePageTitle_ = true;
  QString webName_;
  QString autosaveName_;
  bool closed_ = false;
  bool wasMaximized_ = false;  // before the page asked for the full screen
};
