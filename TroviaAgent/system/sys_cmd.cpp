#include "system/sys_cmd.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <glib.h>

#include "system/fs_cmd.h"
#include "system/net_cmd.h"
#include "core/tr_id.h"
#include "trovia/langid.h"
#include "trovia/notify.h"
#include "trovia/procs.h"
#include "trovia/trlog.h"

namespace {

constexpr const char kUUIDPath[] = "/sys/class/dmi/id/product_uuid";
// os-release(5): /etc first, then the vendor copy.
constexpr const char *kOsReleasePaths[] = {"/etc/os-release", "/usr/lib/os-release"};

struct ReleasePrefix {
  const char *prefix;
  int code;
};
// Tested in this order; the first match wins.
constexpr ReleasePrefix kReleaseCodes[] = {
    {"10.9", 0x1009}, {"10.8", 0x1008}, {"10.7", 0x1007}, {"10.6", 0x1006}, {"10.10", 0x100A}, {"10.11", 0x100B},
};
constexpr int kUnknownRelease = 0x1000;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// One os-release value: unquoted, or in single or double quotes, where a
// backslash escapes the next character inside double quotes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// KEY=value lines; comments and malformed lines are skipped.
std::optional<std::map<std::string, std::string>> readOsRelease(const char *path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    values[t.substr(0, eq)] = unquote(trim(std::string_view(t).substr(eq + 1)));
  }
  return values;
}

std::string kernelName() {
  struct utsname u;
  if (uname(&u) == 0 && u.sysname[0]) return u.sysname;
  return "Linux";
}

// The account the agent runs as (the effective user, as the login would
// show it), or null.
const struct passwd *currentAccount() { return getpwuid(geteuid()); }

// The full name is the first comma-separated field of the account's
// comment (GECOS) field.
std::string fullNameOf(const struct passwd *pw) {
  if (!pw || !pw->pw_gecos) return {};
  std::string_view gecos(pw->pw_gecos);
  return trim(gecos.substr(0, gecos.find(',')));
}

}  // namespace

void sysReleaseCode(std::string_view version, int *code) {
  if (!code) return;
  for (const auto &r : kReleaseCodes) {
    if (version.starts_with(r.prefix)) {
      *code = r.code;
      return;
    }
  }
}

std::string osVersionFrom(const char *osReleasePath, int *code) {
  auto values = readOsRelease(osReleasePath);
  if (!values) return kernelName();
  std::string name = (*values)["NAME"];
  if (name.empty()) name = kernelName();
  const std::string &version = (*values)["VERSION_ID"];
  if (version.empty()) return name;
  sysReleaseCode(version, code);
  return name + " " + version;
}

std::string osVersion(int *code) {
  for (const char *path : kOsReleasePaths)
    if (access(path, R_OK) == 0) return osVersionFrom(path, code);
  return kernelName();
}

std::optional<std::string> systemUUIDFrom(const char *path) {
  std::ifstream in(path);
  std::string uuid;
  if (in) std::getline(in, uuid);
  uuid = trim(uuid);
  if (uuid.empty()) {
    TRErr("Unknown system UUID");
    return std::nullopt;
  }
  return uuid;
}

TRResult cmd_sysuuid(const char *, const TRValue &) {
  auto uuid = systemUUIDFrom(kUUIDPath);
  return uuid ? TRValue(*uuid) : TRValue();
}

TRResult cmd_sysinfo(const char *name, const TRValue &args) {
  TRValue info = TRCreateDictionary(16);
  int releaseCode = kUnknownRelease;
  auto uuid = systemUUIDFrom(kUUIDPath);
  info.set(id_uuid, uuid ? TRValue(*uuid) : TRValue());
  info.set(id_osname, osVersion(&releaseCode));
  info.set(id_ostype, TRCreateInt(releaseCode));
  info.set(id_osbits, TRCreateInt(64));
  info.set(id_mybits, TRCreateInt(static_cast<int32_t>(sizeof(void *) * CHAR_BIT)));
  info.set(id_displayLanguage, trovia::UserLanguageId());
  const struct passwd *pw = currentAccount();
  if (pw && pw->pw_name && *pw->pw_name) info.set(id_logonName, pw->pw_name);
  std::string fullName = fullNameOf(pw);
  if (!fullName.empty()) info.set(id_userFullName, fullName);
  info.set(id_userIsRoot, getuid() == 0);
  TRResult folders = cmd_folders(name, args);
  info.set(id_folders, folders.isError() ? TRValue::object() : folders.value());
  TRResult ifaces = cmd_ifaces(name, args);
  info.set(id_ifaces, ifaces.isError() ? TRValue::object() : ifaces.value());
  return info;
}

TRResult cmd_broadcast(const char *, const TRValue &args) {
  const std::string *name = TRMapGetStr(args, id_name);
  if (!name) return TRError("Invalid broadcast message name");
  trovia::Error error;
  // A post that cannot be made (no session bus, a name the bus cannot
  // carry) is reported rather than answered as success.
  if (!trovia::PostNotification(*name, nullptr, &error)) return TRError("%s", error.description.c_str());
  return true;
}

// Names that are not UTF-8 are left out: JSON cannot carry them.
TRResult cmd_procs(const char *, const TRValue &) {
  TRValue procs = TRCreateDictionary(256);
  for (auto &process : trovia::procs::ListProcesses()) {
    if (!g_utf8_validate(process.name.data(), static_cast<gssize>(process.name.size()), nullptr)) continue;
    procs.set(std::to_string(process.pid), std::move(process.name));
  }
  return procs;
}
