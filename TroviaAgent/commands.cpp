// The agent's command table: every command a request can name, in the
// order `help` lists them. A new command is one line here.
#include "cmd/fs_cmd.h"
#include "cmd/helper_cmd.h"
#include "cmd/inf_cmd.h"
#include "cmd/net_cmd.h"
#include "cmd/plist_cmd.h"
#include "cmd/pwr_cmd.h"
#include "cmd/scale_cmd.h"
#include "cmd/sys_cmd.h"
#include "cmd/tr_cmd.h"

namespace {

constexpr TRCmd kTable[] = {
    {"scale", cmd_scale, "Scale media file", 0},
    {"pm_deny", pwr_deny, "Prevent system from sleep", 0},
    {"pm_allow", pwr_allow, "Allow system sleep", 0},
    {"pm_reset", pwr_reset, "Reset power management", 0},
    {"pm_sleep", pwr_sleep, "Put computer to sleep", 0},
    {"pm_shutdown", pwr_shutdown, "Shutdown computer", 0},
    {"pm_restart", pwr_restart, "Restart computer", 0},
    {"sysuuid", systemUUID, "System UUID", 0},
    {"sysinfo", cmdSysInfo, "System information", 0},
    {"broadcast", cmdBroadcast, "Broadcast named message", 0},
    {"procs", cmdProcs, "Running processes", 0},
    {"formats", inf_formats, "Supported media formats", kTRCmdInert},
    {"minfo", inf_minfo, "Media info", 0},
    {"plist", plistCmd, "Plist converter", 0},
    {"helper", helperCmd, "Helper commands sender", 0},
    {"folders", fs_folders, "Special folder locations", kTRCmdInert},
    {"help", cmdHelp, "Help on commands", kTRCmdInert},
    {"ifaces", net_faces, "Network interfaces", 0},
};

}  // namespace

constinit const std::span<const TRCmd> kTRCommands = kTable;
