// The application's composition root: every long-lived part, made once and
// in order, each handed what it needs by reference as it is made. main.cpp
// builds one before the delegate; a test builds one the same way. Nothing
// below finds a part through a global: what a part uses is given to it.
//
// The order: the configuration; the watch of children's ends (SIGCHLD) and
// the server controller over them; the helper
// daemon's client for the bundle; the origin policy over the controller;
// the updater; what the menus show; the network; the windows' bridges and
// the web profile over them (made on first use); the command table with
// this object as its context; the open web windows; the parts every web
// window is made with; the main window's place. The desktop's parts are
// made when the program asks: the session's single copy, the appearance,
// screen reader and termination signals, and at launch the shutdown watch
// and the tray. The application's state beyond them (the texts pages
// share, the log viewer on show, what a relaunch handed over) is kept
// here too.
#pragma once

#include <QHash>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>

#include <memory>

#include "app/TRAppStatus.h"
#include "web/TRMainWindow.h"
#include "core/TROriginPolicy.h"
#include "core/TRServerProcess.h"
#include "update/TRUpdateHost.h"
#include "web/TRWebPage.h"
#include "cmd/TRCmd.h"
#include "cmd/TRCmdContext.h"
#include "desktop/TRSingleApp.h"
#include "jsc/TRWebScript.h"
#include "update/TRUpdate.h"
#include "web/TRWindow.h"

class TRAppActions;
class TRAppearanceWatch;
class TRCfg;
class TRLogViewer;
class TRMediaPlayer;
class TRHelper;
class TRScreenReaderWatch;
class TRShutdownWatch;
class TRTermSignals;
class TRTray;
class TRUpdater;
class TServer;

class TRApp final : public TRCmdContext, public TRUpdateHost {
 public:
  // The parts of the bundle that holds the running executable.
  TRApp();
  // The parts over `cfg`.
  explicit TRApp(std::unique_ptr<TRCfg> cfg);
  ~TRApp();
  TRApp(const TRApp &) = delete;
  TRApp &operator=(const TRApp &) = delete;

  const TRCfg &cfg() const { return *cfg_; }
  TServer &server() override { return *server_; }
  // Null without a bundle.
  TRHelper *helper() const { return helper_.get(); }
  const TRServerOriginPolicy &policy() const { return policy_; }
  // Null when the bundle names no update feed or key.
  TRUpdater *updater() override { return updater_.get(); }
  TRAppStatus &status() { return status_; }
  TRWebProfile &profile() { return profile_; }
  const TRCmdTable &commands() const { return commands_; }
  const TRWebParts &web() const { return web_; }
  TRMainWindowSlot &mainWindow() { return mainWindow_; }
  QNetworkAccessManager &network() override { return network_; }
  QHash<QString, QJsonValue> &sharedTexts() override { return texts_; }
  // The log viewer on show, if any (see TRLogViewer::show).
  QPointer<TRLogViewer> &logViewer() { return logViewer_; }

  // The program's session: claims the single copy of `identifier` on the
  // session bus, or hands the launch to the copy that has it (Forwarded).
  TRSingleApp::Claim claimSession(const QString &identifier);
  // The copy of the session; null before claimSession.
  TRSingleApp *session() const { return single_.get(); }
  // Follows the desktop's colour scheme and screen reader (`screenReader`
  // as reported at launch) and catches the termination signals. Before the
  // first web view: the web engine takes the colour scheme once.
  void followDesktop(bool screenReader);
  // Null before followDesktop.
  TRTermSignals *termSignals() const { return termSignals_.get(); }

  // What a relaunch after an update handed this process (given by the
  // program, which takes it before anything else); taken once.
  void setRelaunchHandover(TRRelaunchHandover handover) { handover_ = std::move(handover); }
  TRRelaunchHandover takeRelaunchHandover() { return std::move(handover_); }

  // The parts the launch starts: the watch of the machine's power-off and
  // the tray icon with its menu for `actions` (which outlive it); both go
  // at endLaunchParts.
  TRShutdownWatch &startShutdownWatch();
  TRTray &startTray(TRAppActions &actions);
  // Null without a tray, before startTray and after endLaunchParts.
  TRTray *tray() const { return tray_.get(); }
  void endLaunchParts();

  // What the commands ask.
  void startAtLoginChanged(bool on) override;
  void mediaStateChanged(const QJsonObject &state) override;
  // The desktop's media controls, once the page has played something; null
  // before, or without a session bus.
  TRMediaPlayer *mediaPlayer() const { return media_.get(); }

  // What the updater sees of the application: the server page on show in
  // the main window, and the server's stop.
  QString serverPage() const override;
  void showServerPage(const QString &page) override;
  bool serverStopped() const override;
  void whenServerStopped(QObject *context, std::function<void()> stopped) override;

 private:
  const std::unique_ptr<TRCfg> cfg_;
  TRChildSignals childSignals_;
  const std::unique_ptr<TServer> server_;
  const std::unique_ptr<TRHelper> helper_;
  const TRServerOriginPolicy policy_;
  const std::unique_ptr<TRUpdater> updater_;
  TRAppStatus status_;
  QNetworkAccessManager network_;
  TRWebScripts scripts_;
  TRWebProfile profile_;
  const TRCmdTable commands_;
  TRWebWindows windows_;
  const TRWebParts web_;
  TRMainWindowSlot mainWindow_;
  std::unique_ptr<TRMediaPlayer> media_;
  bool mediaTried_ = false;
  QHash<QString, QJsonValue> texts_;
  QPointer<TRLogViewer> logViewer_;
  TRRelaunchHandover handover_;
  std::unique_ptr<TRSingleApp> single_;
  std::unique_ptr<TRAppearanceWatch> appearance_;
  std::unique_ptr<TRScreenReaderWatch> screenReader_;
  std::unique_ptr<TRTermSignals> termSignals_;
  std::unique_ptr<TRShutdownWatch> shutdownWatch_;
  std::unique_ptr<TRTray> tray_;
};
