// The sending side of helper commands, shared by every program that talks to
// the helper daemon, and the command line that installs or removes it.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "trovia/error.h"

namespace trovia::helper {

// Calls the daemon's Command method on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set) and waits for its empty reply. `args`
// must be an a{sv} variant; a floating reference is sunk. The call uses a
// connection of its own, closed afterwards, so that a bus that goes away
// never takes the caller with it, and connecting and the call each take at
// most trovia::bus::kTimeLimitMs, so that a bus or daemon that never answers
// cannot hold the caller. Returns false and fills `error` when there is no
// bus, no daemon, or the call fails; the daemon itself never reports how a
// command went.
bool SendCommand(std::string_view name, GVariant *args, Error *error);

// The application's form: "setRunUser" with "userName" = `userName`.
bool SendSetRunUser(const std::string &userName, Error *error);

// True when the daemon holds its name on the system bus. (Its process runs
// as root, and a normal user cannot read where another user's process was
// started from, so looking for the process by executable name finds nothing;
// the bus knows.)
bool IsHelperRunning();

// The argument vector that installs (`install` true) or removes the daemon
// with administrator rights, for the bundle at `bundleDir`:
//   pkexec <bundleDir>/Contents/Resources/helper/install-helper.sh install|uninstall
// Exit status 0 means done; 1 failure (message on standard error); 126 or
// 127 from pkexec mean the user dismissed the authentication dialog or was
// not authorised.
std::vector<std::string> InstallerCommand(const std::string &bundleDir, bool install);

}  // namespace trovia::helper
