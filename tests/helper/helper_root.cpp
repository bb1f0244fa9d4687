/*
 * Puts the daemon's pieces below a root by one of two routes, chosen by whether NotRootOnly names
 * a path in the bundle. When it names none, the bundle's script does the whole install. Otherwise
 * the daemon is copied by hand and the policy comes from what the script prints.
 */
#include "helper_root.h"

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace trovia::test {

namespace {
const std::string kBundle = HELPER_BUNDLE_DIR;
const std::string kScript = kBundle + "/Contents/Resources/helper/install-helper.sh";
}  // namespace

// The root is joined as plain text, so it should carry no trailing slash.
std::string InstalledDaemon(const std::string &root) {
  return root + "/usr/local/libexec/trovia/com.trovia.server.helper";
}
std::string InstalledPolicy(const std::string &root) {
  return root + "/usr/share/dbus-1/system.d/com.trovia.server.helper.conf";
}

std::string InstallHelperInto(const std::string &root) {
  if (NotRootOnly(kBundle).empty()) {
    RunResult r = RunCommand({"sh", kScript, "install", "--root", root});
    return r.status == 0 ? std::string() : "the installer failed: " + r.output;
  }
  std::error_code ec;
  fs::create_directories(fs::path(InstalledDaemon(root)).parent_path(), ec);
  fs::create_directories(fs::path(InstalledPolicy(root)).parent_path(), ec);
  // Overwriting lets a second install into the same root succeed.
  fs::copy_file(kBundle + "/Contents/Executables/com.trovia.server.helper", InstalledDaemon(root),
                fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy the daemon: " + ec.message();
  // This route counts on show-policy working even from a bundle that install refuses.
  RunResult policy = RunCommand({"sh", kScript, "show-policy"});
  if (policy.status != 0) return "the installer printed no policy: " + policy.output;
  std::ofstream(InstalledPolicy(root)) << policy.output;
  return std::string();
}

}  // namespace trovia::test
