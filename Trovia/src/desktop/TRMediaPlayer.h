// The desktop's media controls (MPRIS on the session bus): the media keys,
// the sound menu and tools such as playerctl see what the library page
// plays and control it. The page reports its player's state through the
// "mediaState" script command; what the desktop asks comes back as
// `command` for the page to carry out.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

#include <gio/gio.h>

#include "trovia/glib_ptr.h"
#include "core/TRError.h"

class TRMediaPlayer : public QObject {
  Q_OBJECT

 public:
  // The well-known name taken (another copy's taken: a name of its own).
  static constexpr const char *kBusName = "org.mpris.MediaPlayer2.trovia";
  static constexpr const char *kObjectPath = "/org/mpris/MediaPlayer2";

  // On the session bus; null with `why` filled when it cannot go up.
  static std::unique_ptr<TRMediaPlayer> onSessionBus(trovia::Error *why);
  ~TRMediaPlayer() override;

  // The page's player now: "status" ("Playing", "Paused", "Stopped"),
  // "title", "artist", "album", "length" and "position" in seconds,
  // "canNext", "canPrevious", "track" (a number naming the track).
  void update(const QJsonObject &state);
  const QString &busName() const { return busName_; }

 Q_SIGNALS:
  // What the desktop asks: "play", "pause", "playpause", "stop", "next",
  // "previous", "seek" (by `seconds`), "position" (to `seconds`), "raise".
  void command(const QString &name, double seconds);

 private:
  TRMediaPlayer() = default;
  static void onMethodCall(GDBusConnection *, const char *, const char *, const char *interface, const char *method,
                           GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self);
  static GVariant *onGetProperty(GDBusConnection *, const char *, const char *, const char *interface,
                                 const char *name, GError **, gpointer self);
  GVariant *property(const char *interface, const char *name) const;
  GVariant *metadata() const;

  trovia::GObjectPtr<GDBusConnection> bus_;
  trovia::GDBusNodeInfoPtr node_;
  guint ids_[2] = {0, 0};
  QString busName_;
  QJsonObject state_;
};
