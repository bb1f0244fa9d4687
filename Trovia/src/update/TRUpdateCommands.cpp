// Script commands for update checks: start a check, and read or set how
// often the updater checks by itself (0 meaning never).
#include "TRUpdate.h"
#include "cmd/TRCmdList.h"

TRCmdResult TRCmdCheckUpdate(TRCmdWindow *, const QJsonArray &) {
  TRUpdate::checkForUpdate();
  return std::nullopt;
}

TRCmdResult TRCmdGetUpdateInterval(TRCmdWindow *, const QJsonArray &) {
  return TRScriptValue(TRUpdate::getAutoCheck() ? TRUpdate::getCheckInterval() : 0);
}

TRCmdResult TRCmdSetUpdateInterval(TRCmdWindow *, const QJsonArray &args) {
  if (args.size() == 2 && TRScript::isNumber(args[1])) {
    int seconds = TRScript::int32(args[1]);
    if (seconds > 0) {
      TRUpdate::setAutoCheck(true);
      TRUpdate::setCheckInterval(seconds);
    } else {
      TRUpdate::setAutoCheck(false);
    }
  }
  return std::nullopt;
}
