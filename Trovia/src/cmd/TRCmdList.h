// The handlers of the script commands, each defined beside what it works
// on; TRCmd.cpp puts them in one table.
#pragma once

#include "cmd/TRCmd.h"

// Windows, texts shared by all pages, window properties (TRCmdWin.cpp).
TRCmdResult TRCmdOpenWin(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdCloseWin(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdNewWin(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdTextGet(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdTextSet(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdTextDel(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdWinPropGet(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdWinPropSet(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdWinPropDel(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdStartPageURL(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdDndFiles(TRCmdWindow *, const QJsonArray &);

// Files and URLs (TRCmdFS.cpp).
TRCmdResult TRCmdChooseFile(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdChooseFolder(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdRevealFile(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdOpenURL(TRCmdWindow *, const QJsonArray &);

// The server and the application (TRAppCommands.cpp).
TRCmdResult TRCmdStart(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdStartAtLogin(TRCmdWindow *, const QJsonArray &);

// Updates (update/TRUpdateCommands.cpp).
TRCmdResult TRCmdCheckUpdate(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdGetUpdateInterval(TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdSetUpdateInterval(TRCmdWindow *, const QJsonArray &);
