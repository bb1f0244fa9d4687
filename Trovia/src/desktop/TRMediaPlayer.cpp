/*
 * Exports one object with two MPRIS interfaces on the session bus and translates between D-Bus and
 * the page's JSON state. onSessionBus connects, registers the object and then claims a name; only
 * a player that got through all three is handed out. From then on update stores each report in
 * state_ and broadcasts differences, and property builds the values both for those signals and for
 * direct reads. Method calls run the other way: they become the command signal and leave state_
 * alone, so their effect shows on the bus only once a later update reports it.
 */
#include "desktop/TRMediaPlayer.h"

#include <QByteArray>
#include <QStringList>

#include <unistd.h>

#include "core/TRLog.h"
#include "trovia/bus.h"
#include "core/TRError.h"

namespace bus = trovia::bus;

namespace {

// The two interfaces every MPRIS player offers, with what this one does:
// no track list, no rate or volume of its own, no seeking within the
// desktop's controls (the page's slider seeks).
constexpr const char *kIntrospection = R"XML(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg name="Offset" type="x" direction="in"/></method>
    <method name="SetPosition"><arg name="TrackId" type="o" direction="in"/><arg name="Position" type="x" direction="in"/></method>
    <method name="OpenUri"><arg name="Uri" type="s" direction="in"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="LoopStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Shuffle" type="b" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

// Both must match the interface names in kIntrospection. property and onMethodCall compare with
// kRoot and treat the other interface as the player's.
constexpr const char *kRoot = "org.mpris.MediaPlayer2";
constexpr const char *kPlayer = "org.mpris.MediaPlayer2.Player";
// Texts of the page, as far as they are shown.
constexpr int kMaxText = 500;

// A key that is missing or holds no string gives an empty array, which metadata takes as a reason
// to leave the entry out. The cut counts UTF-16 units before encoding, so the result can be longer
// than kMaxText bytes.
QByteArray text(const QJsonObject &state, const char *key) {
  return state.value(QLatin1StringView(key)).toString().left(kMaxText).toUtf8();
}

// MPRIS counts in microseconds: 3.5 becomes 3500000. Zero, negative numbers, NaN and anything from
// 1e9 up give 0. The upper bound keeps the product under 1e15, which fits gint64; converting a
// double that does not fit would be undefined.
gint64 micros(double seconds) { return seconds > 0 && seconds < 1e9 ? static_cast<gint64>(seconds * 1e6) : 0; }

// The comparison is exact, so "playing" in lower case, an unknown word or a missing status all
// count as "Stopped", and no value outside the three MPRIS defines reaches the bus.
QString playbackStatus(const QJsonObject &state) {
  QString s = state.value(QStringLiteral("status")).toString();
  return s == QLatin1StringView("Playing") || s == QLatin1StringView("Paused") ? s : QStringLiteral("Stopped");
}

}  // namespace

// Each early return destroys the half-built player, and the destructor undoes just the steps that
// were reached. The bus calls write to a local error because `why` may be null.
std::unique_ptr<TRMediaPlayer> TRMediaPlayer::onSessionBus(trovia::Error *why) {
  trovia::Error error;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TRMediaPlayer> player(new TRMediaPlayer());
  player->bus_ = bus::Shared(bus::BusType::Session, &error);
  if (!player->bus_) {
    if (why) *why = error;
    return nullptr;
  }
  GError *raw = nullptr;
  player->node_.reset(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
  if (!player->node_) {
    TRSetErrorText(why, QString::fromUtf8(raw ? raw->message : "no description"));
    g_clear_error(&raw);
    return nullptr;
  }
  static const GDBusInterfaceVTable vtable = {&TRMediaPlayer::onMethodCall, &TRMediaPlayer::onGetProperty, nullptr, {}};
  // Takes interfaces[0] and [1] in the order of kIntrospection; a third interface there would need
  // a larger ids_ and loop bound. The raw player pointer becomes the callbacks' `self`, so it has
  // to stay valid until the ids are unregistered.
  for (int i = 0; i < 2; ++i) {
    player->ids_[i] = g_dbus_connection_register_object(player->bus_.get(), kObjectPath, player->node_->interfaces[i],
                                                        &vtable, player.get(), nullptr, &raw);
    if (!player->ids_[i]) {
      TRSetErrorText(why, QString::fromUtf8(raw ? raw->message : "cannot export"));
      g_clear_error(&raw);
      return nullptr;
    }
  }
  // The usual name; where another copy (another account's session shares
  // no bus, so another Trovia of this session) has it, one of this
  // process's own, as the desktop's controls expect.
  for (QString name : {QString::fromLatin1(kBusName), QStringLiteral("%1.instance%2").arg(QLatin1StringView(kBusName)).arg(getpid())}) {
    // The name is requested after the objects are registered, so a control that reacts to the name
    // finds them in place. For process 4242 the second try is
    // "org.mpris.MediaPlayer2.trovia.instance4242". Only a taken name leads to that try; a failed
    // request ends the attempt.
    switch (bus::RequestName(player->bus_.get(), name.toUtf8().constData(), &error)) {
      case bus::NameOwner::Owner:
        // Recorded only once owned, so the destructor never releases a name that belongs to
        // another process.
        player->busName_ = name;
        return player;
      case bus::NameOwner::Taken:
        continue;
      case bus::NameOwner::Failed:
        if (why) *why = error;
        return nullptr;
    }
  }
  TRSetErrorText(why, QStringLiteral("the media player names are taken"));
  return nullptr;
}

// The registrations hold a raw pointer to this object, so they must go before it does. An id of 0
// means that interface was never registered, and a null bus_ means nothing was.
TRMediaPlayer::~TRMediaPlayer() {
  if (!bus_) return;
  for (guint id : ids_)
    if (id) g_dbus_connection_unregister_object(bus_.get(), id);
  // The name belongs to the connection, not to this object, so it is given back explicitly. An
  // error in the reply is dropped, since nothing is left to undo.
  if (!busName_.isEmpty()) {
    trovia::Error error;
    bus::Call(bus_.get(), {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName"},
              g_variant_new("(s)", busName_.toUtf8().constData()), nullptr, &error);
  }
}

void TRMediaPlayer::update(const QJsonObject &state) {
  // The old state is kept for comparison, and state_ is replaced before any add call because
  // property reads the new values from it.
  QJsonObject before = state_;
  state_ = state;
  // The desktop's controls hear of what changed.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  bool any = false;
  auto add = [&](const char *name, bool differs) {
    if (!differs) return;
    g_variant_builder_add(&changed, "{sv}", name, property(kPlayer, name));
    any = true;
  };
  // True when one or more of the keys changed. A missing key reads as undefined, so a key that
  // appears or vanishes counts as a change too.
  auto differs = [&](std::initializer_list<const char *> keys) {
    for (const char *k : keys)
      if (before.value(QLatin1StringView(k)) != state.value(QLatin1StringView(k))) return true;
    return false;
  };
  // Compares the mapped statuses, not the raw texts: going from no status at all to "Stopped"
  // announces nothing.
  add("PlaybackStatus", playbackStatus(before) != playbackStatus(state));
  add("Metadata", differs({"title", "artist", "album", "length", "track"}));
  add("CanGoNext", differs({"canNext"}));
  add("CanGoPrevious", differs({"canPrevious"}));
  // A report in which only "position" moved ends here without a signal; controls read Position
  // when they need it. The builder is cleared by hand because no g_variant_new call consumes it on
  // this path.
  if (!any) {
    g_variant_builder_clear(&changed);
    return;
  }
  // The null destination makes this a broadcast. g_variant_new consumes the builder, and the null
  // after it stands for an empty list of invalidated properties, as the new values are sent along.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", g_variant_new("(sa{sv}as)", kPlayer, &changed, nullptr), nullptr);
}

// Builds the map afresh from state_ and returns a floating reference, which the caller's builder
// or GDBus takes over.
GVariant *TRMediaPlayer::metadata() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  QByteArray track = "/com/trovia/track/" + QByteArray::number(state_.value(QStringLiteral("track")).toInt());
  // Track 7 gives "/com/trovia/track/7". When stopped, the path MPRIS reserves for "no track"
  // replaces it, so the id is present in either case.
  if (playbackStatus(state_) == QLatin1StringView("Stopped")) track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
  g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track.constData()));
  // An unknown or out-of-range length comes back from micros as 0 and is left out, so controls are
  // not told of a track that lasts no time.
  if (gint64 length = micros(state_.value(QStringLiteral("length")).toDouble()))
    g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(length));
  QByteArray title = text(state_, "title"), artist = text(state_, "artist"), album = text(state_, "album");
  if (!title.isEmpty()) g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(title.constData()));
  if (!album.isEmpty()) g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(album.constData()));
  if (!artist.isEmpty()) {
    // MPRIS wants a list of strings here. The page's artist text goes in whole as its single
    // entry, even if it names several people.
    const char *artists[] = {artist.constData(), nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
  }
  return g_variant_builder_end(&b);
}

// Answers by elimination, which works because GDBus passes on only properties declared in
// kIntrospection. A property added there needs a branch of its own above the final return of its
// interface, or it is answered with that return's type.
GVariant *TRMediaPlayer::property(const char *interface, const char *name) const {
  const QString n = QString::fromLatin1(name);
  if (g_strcmp0(interface, kRoot) == 0) {
    if (n == QLatin1StringView("CanQuit") || n == QLatin1StringView("HasTrackList")) return g_variant_new_boolean(false);
    if (n == QLatin1StringView("CanRaise")) return g_variant_new_boolean(true);
    if (n == QLatin1StringView("Identity")) return g_variant_new_string("Trovia");
    if (n == QLatin1StringView("DesktopEntry")) return g_variant_new_string("com.trovia.Trovia");
    return g_variant_new_strv(nullptr, 0);  // the URI schemes and media types it opens: none
  }
  const bool playing = playbackStatus(state_) != QLatin1StringView("Stopped");
  if (n == QLatin1StringView("PlaybackStatus")) return g_variant_new_string(playbackStatus(state_).toUtf8().constData());
  if (n == QLatin1StringView("LoopStatus")) return g_variant_new_string("None");
  if (n == QLatin1StringView("Shuffle")) return g_variant_new_boolean(false);
  if (n == QLatin1StringView("Metadata")) return metadata();
  if (n == QLatin1StringView("Position")) return g_variant_new_int64(micros(state_.value(QStringLiteral("position")).toDouble()));
  if (n == QLatin1StringView("CanGoNext")) return g_variant_new_boolean(state_.value(QStringLiteral("canNext")).toBool());
  if (n == QLatin1StringView("CanGoPrevious"))
    return g_variant_new_boolean(state_.value(QStringLiteral("canPrevious")).toBool());
  // Both are true while playing and while paused, and false once stopped.
  if (n == QLatin1StringView("CanPlay") || n == QLatin1StringView("CanPause")) return g_variant_new_boolean(playing);
  if (n == QLatin1StringView("CanSeek")) return g_variant_new_boolean(false);
  if (n == QLatin1StringView("CanControl")) return g_variant_new_boolean(true);
  return g_variant_new_double(1.0);  // Rate, MinimumRate, MaximumRate, Volume
}

GVariant *TRMediaPlayer::onGetProperty(GDBusConnection *, const char *, const char *, const char *interface,
                                       const char *name, GError **, gpointer self) {
  return static_cast<TRMediaPlayer *>(self)->property(interface, name);
}

// None of the declared methods has an output argument, so one empty reply fits them all. Replying
// uses up the invocation, so no branch below may answer again. Quit and OpenUri match no branch:
// the caller gets its reply and no command is emitted.
void TRMediaPlayer::onMethodCall(GDBusConnection *, const char *, const char *, const char *interface,
                                 const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                                 gpointer self) {
  auto *player = static_cast<TRMediaPlayer *>(self);
  // Answered first: the caller need not wait for the page.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const QString m = QString::fromLatin1(method);
  if (g_strcmp0(interface, kRoot) == 0) {
    if (m == QLatin1StringView("Raise")) Q_EMIT player->command(QStringLiteral("raise"), 0);
    return;
  }
  static const QStringList plain = {QStringLiteral("Next"), QStringLiteral("Previous"), QStringLiteral("Pause"),
                                    QStringLiteral("PlayPause"), QStringLiteral("Stop"), QStringLiteral("Play")};
  if (plain.contains(m)) {
    // Lower case turns the D-Bus name into the command's name: "PlayPause" is emitted as
    // "playpause".
    Q_EMIT player->command(m.toLower(), 0);
  } else if (m == QLatin1StringView("Seek")) {
    gint64 offset = 0;
    g_variant_get(parameters, "(x)", &offset);
    // The offset is relative and signed: -5000000 microseconds is emitted as -5.0 seconds, a step
    // back.
    Q_EMIT player->command(QStringLiteral("seek"), static_cast<double>(offset) / 1e6);
  } else if (m == QLatin1StringView("SetPosition")) {
    const char *track = nullptr;
    gint64 position = 0;
    g_variant_get(parameters, "(&ox)", &track, &position);
    // Unlike "seek", this carries an absolute place in the track: 90000000 microseconds becomes
    // 90.0 seconds.
    Q_EMIT player->command(QStringLiteral("position"), static_cast<double>(position) / 1e6);
  }
}
