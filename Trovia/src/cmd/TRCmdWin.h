// Window and text commands (TRCmdWin.cpp): named and unnamed windows, texts
// shared by all pages, properties of one window, the server's start page
// and the files of the last drop.
#pragma once

#include "cmd/TRCmd.h"

TRCmdResult TRCmdOpenWin(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdCloseWin(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdNewWin(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdTextGet(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdTextSet(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdTextDel(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdWinPropGet(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdWinPropSet(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdWinPropDel(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdStartPageURL(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdDndFiles(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
