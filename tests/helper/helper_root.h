// The helper daemon, its unit and its bus policy installed into a private
// root by the bundle's installer, for the daemon's tests to run from.
#pragma once

#include <string>

namespace trovia::test {

// Installs into `root` (an existing folder). A bundle that others could
// change is refused by the installer: the same pieces are then put in
// place directly. Empty when done, else what went wrong.
std::string InstallHelperInto(const std::string &root);

// Where the installed daemon and policy lie below such a root.
std::string InstalledDaemon(const std::string &root);
std::string InstalledPolicy(const std::string &root);

}  // namespace trovia::test
