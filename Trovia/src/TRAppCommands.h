// Script commands about the application itself (TRAppCommands.cpp):
// starting the server, and starting at login.
#pragma once

#include "cmd/TRCmd.h"

TRCmdResult TRCmdStart(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdStartAtLogin(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
