// What the application lends its script commands, and all they know of it
// beyond the calling window (TRCmdWindow.h): the server controller, the
// updater, the texts all pages share, the network the server is asked
// through, and a way to tell the menus that start at login was switched.
// The application's composition root provides it.
#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>

class QJsonObject;
class QNetworkAccessManager;
class TServer;
class TRUpdater;

class TRCmdContext {
 public:
  virtual TServer &server() = 0;
  // Null when the bundle names no update feed or key.
  virtual TRUpdater *updater() = 0;
  // The texts every page of the application shares (textGet, textSet,
  // textDel), keyed as those commands key them.
  virtual QHash<QString, QJsonValue> &sharedTexts() = 0;
  // What "Open in Browser" asks the server with.
  virtual QNetworkAccessManager &network() = 0;
  // A page switched starting at login to `on`: the menus follow.
  virtual void startAtLoginChanged(bool on) = 0;
  // The library page's player changed (see TRMediaPlayer.h): the desktop's
  // media controls follow. Nothing by default.
  virtual void mediaStateChanged(const QJsonObject &state) { (void)state; }

 protected:
  ~TRCmdContext() = default;
};
