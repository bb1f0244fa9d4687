// File and URL commands (TRCmdFS.cpp): the file chooser, showing a file in
// the file manager, and opening a URL with the user's default application.
#pragma once

#include "cmd/TRCmd.h"

TRCmdResult TRCmdChooseFile(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdChooseFolder(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdRevealFile(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
TRCmdResult TRCmdOpenURL(TRCmdContext &, TRCmdWindow *, const QJsonArray &);
