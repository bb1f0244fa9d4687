// The application's script commands: every name a page may call, with its
// handler and flags. A new command is one line here; its handler sits
// beside what it works on and takes the context (cmd/TRCmdContext.h). A
// test holds this table against the pages' calls: a command no page calls
// says so on its line ("// called by no page: <why>").
#include "app/TRCommands.h"

#include "app/TRAppCommands.h"
#include "cmd/TRCmdFS.h"
#include "cmd/TRCmdWin.h"
#include "update/TRUpdateCommands.h"

namespace {

constexpr TRCmd kCommands[] = {
    {"openWin", TRCmdOpenWin, 0},
    {"closeWin", TRCmdCloseWin, 0},
    {"newWin", TRCmdNewWin, 0},  // called by no page: one of the script object's window commands
    {"textGet", TRCmdTextGet, 0},  // called by no page: the text store a page's windows share
    {"textSet", TRCmdTextSet, 0},  // called by no page: the text store a page's windows share
    {"textDel", TRCmdTextDel, 0},  // called by no page: the text store a page's windows share
    {"winPropGet", TRCmdWinPropGet, 0},  // called by no page: one of the script object's window commands
    {"winPropSet", TRCmdWinPropSet, 0},  // called by no page: one of the script object's window commands
    {"winPropDel", TRCmdWinPropDel, 0},  // called by no page: one of the script object's window commands
    {"startPageURL", TRCmdStartPageURL, 0},  // called by no page: the server's start page, for other pages
    {"dndFiles", TRCmdDndFiles, 0},
    {"chooseFile", TRCmdChooseFile, TRCmdShowsPanelFlag},  // called by no page: files, beside chooseFolder
    {"chooseFolder", TRCmdChooseFolder, TRCmdShowsPanelFlag},
    {"revealFile", TRCmdRevealFile, 0},
    {"openURL", TRCmdOpenURL, 0},
    {"start", TRCmdStart, 0},
    {"startAtLogin", TRCmdStartAtLogin, 0},  // called by no page: the menus switch it
    {"mediaState", TRCmdMediaState, 0},
    {"checkUpdate", TRCmdCheckUpdate, 0},
    {"getUpdateInterval", TRCmdGetUpdateInterval, 0},
    {"setUpdateInterval", TRCmdSetUpdateInterval, 0},
};

}  // namespace

std::span<const TRCmd> TRAppCommandTable() { return kCommands; }
