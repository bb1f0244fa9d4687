// The application's script commands: every name a page may call, with its
// handler and flags. A new command is one line here; its handler sits
// beside what it works on and takes the context (cmd/TRCmdContext.h).
#include "TRCommands.h"

#include "TRAppCommands.h"
#include "cmd/TRCmdFS.h"
#include "cmd/TRCmdWin.h"
#include "update/TRUpdateCommands.h"

namespace {

constexpr TRCmd kCommands[] = {
    {"openWin", TRCmdOpenWin, 0},
    {"closeWin", TRCmdCloseWin, 0},
    {"newWin", TRCmdNewWin, 0},
    {"textGet", TRCmdTextGet, 0},
    {"textSet", TRCmdTextSet, 0},
    {"textDel", TRCmdTextDel, 0},
    {"winPropGet", TRCmdWinPropGet, 0},
    {"winPropSet", TRCmdWinPropSet, 0},
    {"winPropDel", TRCmdWinPropDel, 0},
    {"startPageURL", TRCmdStartPageURL, 0},
    {"dndFiles", TRCmdDndFiles, 0},
    {"chooseFile", TRCmdChooseFile, TRCmdShowsPanelFlag},
    {"chooseFolder", TRCmdChooseFolder, TRCmdShowsPanelFlag},
    {"revealFile", TRCmdRevealFile, 0},
    {"openURL", TRCmdOpenURL, 0},
    {"start", TRCmdStart, 0},
    {"startAtLogin", TRCmdStartAtLogin, 0},
    {"mediaState", TRCmdMediaState, 0},
    {"checkUpdate", TRCmdCheckUpdate, 0},
    {"getUpdateInterval", TRCmdGetUpdateInterval, 0},
    {"setUpdateInterval", TRCmdSetUpdateInterval, 0},
};

}  // namespace

std::span<const TRCmd> TRAppCommandTable() { return kCommands; }
