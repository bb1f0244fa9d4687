// Script commands for update checks: start a check, and read or set how
// often the updater checks by itself (0 meaning never).
#include "update/TRUpdateCommands.h"

#include "update/TRUpdate.h"
#include "cmd/TRCmdContext.h"

TRCmdResult TRCmdCheckUpdate(TRCmdContext &app, TRCmdWindow *, const QJsonArray &) {
  TRUpdate::checkForUpdate(app.updater());
  return std::nullopt;
}

TRCmdResult TRCmdGetUpdateInterval(TRCmdContext &app, TRCmdWindow *, const QJsonArray &) {
  return TRScriptValue(TRUpdate::getAutoCheck(app.updater()) ? TRUpdate::getCheckInterval(app.updater()) : 0);
}

TRCmdResult TRCmdSetUpdateInterval(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() == 2 && TRScript::isNumber(args[1])) {
    int seconds = TRScript::int32(args[1]);
    if (seconds > 0) {
      TRUpdate::setAutoCheck(app.updater(), true);
      TRUpdate::setCheckInterval(app.updater(), seconds);
    } else {
      TRUpdate::setAutoCheck(app.updater(), false);
    }
  }
  return std::nullopt;
}
