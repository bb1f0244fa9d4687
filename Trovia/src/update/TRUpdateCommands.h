// Script commands for update checks (TRUpdateCommands.cpp): start a check,
// and read or set how often the updater checks by itself.
#pragma once

#include "cmd/TRCmd.h"

TRCmdResult TRCmdCheckUpdate(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdGetUpdateInterval(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdSetUpdateInterval(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
