// Script commands about the application itself: starting the server, and
// starting at login.
#include <QCoreApplication>
#include <QTimer>

#include "TRAppDelegate.h"
#include "TRAutostart.h"
#include "TServer.h"
#include "cmd/TRCmdList.h"

// The page script's "start": the server is started once the call has
// returned, on the next turn of the event loop.
TRCmdResult TRCmdStart(TRCmdWindow *, const QJsonArray &) {
  QTimer::singleShot(0, qApp, [] { TServer::instance()->start(); });
  return std::nullopt;
}

// The preferences page's "startAtLogin": with no argument it answers
// whether the application starts at login (1 or 0); with one it switches
// that on (non-zero) or off and answers the new setting.
TRCmdResult TRCmdStartAtLogin(TRCmdWindow *, const QJsonArray &args) {
  if (args.size() > 1) {
    QString error;
    if (!TRAutostart::setEnabled(TRScript::int32(args[1]) != 0, QCoreApplication::applicationFilePath(), &error))
      throw TRCmdFailure(error.toStdString());
    if (TRAppDelegate *d = TRAppDelegate::instance()) Q_EMIT d->status().startAtLoginChanged(TRAutostart::enabled());
  }
  return QJsonValue(TRAutostart::enabled() ? 1 : 0);
}
