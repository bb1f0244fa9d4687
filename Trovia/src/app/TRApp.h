// The application's composition root: every long-lived part, made once and
// in order, each handed what it needs by reference as it is made. main.cpp
// builds one before the delegate; a test builds one the same way. Nothing
// below finds a part through a global: what a part uses is given to it.
//
// The order: the configuration; the server controller over it; the helper
// daemon's client for the bundle; the origin policy over the controller;
// the updater; what the menus show; the web profile (made on first use);
// the command table with this object as its context; the parts every web
// window is made with; the main window's place.
#pragma once

#include <memory>

#include "app/TRAppStatus.h"
#include "web/TRMainWindow.h"
#include "core/TROriginPolicy.h"
#include "update/TRUpdateHost.h"
#include "web/TRWebPage.h"
#include "cmd/TRCmd.h"
#include "cmd/TRCmdContext.h"

class TRCfg;
class TRMediaPlayer;
class TRHelper;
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
  const std::unique_ptr<TServer> server_;
  const std::unique_ptr<TRHelper> helper_;
  const TRServerOriginPolicy policy_;
  const std::unique_ptr<TRUpdater> updater_;
  TRAppStatus status_;
  TRWebProfile profile_;
  const TRCmdTable commands_;
  const TRWebParts web_;
  TRMainWindowSlot mainWindow_;
  std::unique_ptr<TRMediaPlayer> media_;
  bool mediaTried_ = false;
};
