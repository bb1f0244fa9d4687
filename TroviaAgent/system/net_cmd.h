// Network interfaces and their display names.
#pragma once

#include <optional>
#include <string>

#include "core/tr_cmd.h"

// The display name of an interface from its sysfs folder (for example
// /sys/class/net/eth0): "Ethernet", "Wi-Fi", "Loopback", "Bridge" and so on;
// none for a kind without one.
std::optional<std::string> net_display_name(const std::string &sysfsDir);

TRResult cmd_ifaces(const char *name, const TRValue &args);
