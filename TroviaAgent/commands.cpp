// The agent's command table: every command a request can name, in the
// order `help` lists them. A new command is one line here; the handler of
// command `x` is named cmd_x.
#include "system/fs_cmd.h"
#include "helper/helper_cmd.h"
#include "media/inf_cmd.h"
#include "system/net_cmd.h"
#include "plist/plist_cmd.h"
#include "system/pwr_cmd.h"
#include "media/scale_cmd.h"
#include "system/sys_cmd.h"
#include "core/tr_cmd.h"

namespace {

constexpr TRCmd kTable[] = {
    {"scale", cmd_scale, "Scale media file", 0},
    {"pm_deny", cmd_pm_deny, "Prevent system from sleep", 0},
    {"pm_allow", cmd_pm_allow, "Allow system sleep", 0},
    {"pm_reset", cmd_pm_reset, "Reset power management", 0},
    {"pm_sleep", cmd_pm_sleep, "Put computer to sleep", 0},
    {"pm_shutdown", cmd_pm_shutdown, "Shutdown computer", 0},
    {"pm_restart", cmd_pm_restart, "Restart computer", 0},
    {"sysuuid", cmd_sysuuid, "System UUID", 0},
    {"sysinfo", cmd_sysinfo, "System information", 0},
    {"broadcast", cmd_broadcast, "Broadcast named message", 0},
    {"procs", cmd_procs, "Running processes", 0},
    {"formats", cmd_formats, "Supported media formats", kTRCmdInert},
    {"minfo", cmd_minfo, "Media info", 0},
    {"plist", cmd_plist, "Plist converter", 0},
    {"helper", cmd_helper, "Helper commands sender", 0},
    {"folders", cmd_folders, "Special folder locations", kTRCmdInert},
    {"help", cmd_help, "Help on commands", kTRCmdInert},
    {"ifaces", cmd_ifaces, "Network interfaces", 0},
    {"region", cmd_region, "Part of an image at a scale", 0},
};

}  // namespace

constinit const std::span<const TRCmd> kTRCommands = kTable;
