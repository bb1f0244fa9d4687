// Script commands about the application itself: starting the server, and
// starting at login.
#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include "app/TRAppCommands.h"
#include "desktop/TRAutostart.h"
#include "core/TServer.h"
#include "cmd/TRCmdContext.h"

// The page script's "start": the server is started once the call has
// returned, on the next turn of the event loop.
TRCmdResult TRCmdStart(TRCmdContext &app, TRCmdWindow *, const QJsonArray &) {
  QTimer::singleShot(0, &app.server(), [&server = app.server()] { server.start(); });
  return std::nullopt;
}

// The preferences page's "startAtLogin": with no argument it answers
// whether the application starts at login (1 or 0); with one it switches
// that on (non-zero) or off and answers the new setting.
TRCmdResult TRCmdStartAtLogin(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() > 1) {
    trovia::Error error;
    if (!TRAutostart::setEnabled(TRScript::int32(args[1]) != 0, QCoreApplication::applicationFilePath(), &error))
      throw TRCmdFailure(error.description);
    app.startAtLoginChanged(TRAutostart::enabled());
  }
  return QJsonValue(TRAutostart::enabled() ? 1 : 0);
}

// The library page's "mediaState": its player's state (one object), for
// the desktop's media controls.
TRCmdResult TRCmdMediaState(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  // A script object crosses the bridge as {"t": "obj", "v": its copy}.
  const QJsonObject wire = args.size() == 2 ? args[1].toObject() : QJsonObject();
  if (wire.value(QStringLiteral("t")) == QLatin1StringView("obj") && wire.value(QStringLiteral("v")).isObject())
    app.mediaStateChanged(wire.value(QStringLiteral("v")).toObject());
  return std::nullopt;
}
