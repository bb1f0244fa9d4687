// Script commands about the application itself (TRAppCommands.cpp):
// starting the server, starting at login, and what the player plays.
#pragma once

#include "cmd/TRCmd.h"

TRCmdResult TRCmdStart(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdStartAtLogin(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdMediaState(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
