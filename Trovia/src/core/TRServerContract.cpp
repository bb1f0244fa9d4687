/*
 * Prints the names shared with the server as JSON and reads a pid file's keys into typed fields.
 * Both take the key names from the same constants, so a renamed key changes the printed contract
 * and the parser together. Neither touches a file: ContractJson builds its text from constants,
 * and ParsePidFile gets a map already read.
 */
#include "core/TRServerContract.h"

#include <climits>
#include <iterator>
#include <utility>

#include "trovia/notify.h"

namespace trovia::server {
namespace {

// Leading blanks, an optional sign, then decimal digits, saturated to the
// 32-bit range; no digits give 0.
int parseInt32(const std::string &text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping at 2147483648, one above INT_MAX, keeps a long run of digits from overflowing and
    // still lets -2147483648 through; a positive value is cut to INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

// A JSON string of one of the names above: they hold no character that
// needs an escape.
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

}  // namespace

std::string ContractJson() {
  const std::string shared = kSharedPidPrefix;
  // The prefix splits here into the folder /var/tmp/Trovia and the start of the file name,
  // "TroviaServer." with its dot.
  const size_t slash = shared.rfind('/');
  std::string pages;
  // Names and paths are paired by index, so both arrays must keep the same order and length.
  for (size_t i = 0; i < std::size(kPages); ++i) pages += (i ? "," : "") + quoted(kPageNames[i]) + ":" + quoted(kPages[i]);
  const std::pair<const char *, std::string> fields[] = {
      {"executable", quoted(kExecutable)},
      {"script", quoted(kScript)},
      {"process", quoted(kProcessName)},
      {"pidFolder", quoted(shared.substr(0, slash))},
      {"pidPrefix", quoted(shared.substr(slash + 1))},
      {"pidKeys", "[" + quoted(kHttpPortKey) + "," + quoted(kLogFileKey) + "," + quoted(kUserNameKey) + "]"},
      {"ready", quoted(kReadyNotification)},
      {"notifyPath", quoted(trovia::kNotifyPath)},
      {"notifyInterface", quoted(trovia::kNotifyInterface)},
      {"notifyMember", quoted(trovia::kNotifyMember)},
      {"privateFolder", quoted(std::string(kDataFolder) + "/" + kPrivateFolder)},
      {"accessKeyFile", quoted(kAccessKeyFile)},
      {"keyHeader", quoted(kKeyHeader)},
      {"browserLink", quoted(kBrowserLinkPath)},
      {"pages", "{" + pages + "}"},
  };
  std::string json;
  for (const auto &[key, value] : fields) json += (json.empty() ? "{" : ",") + quoted(key) + ":" + value;
  return json + "}";
}

PidInfo ParsePidFile(const trovia::ini::Map &ini) {
  PidInfo info;
  auto value = [&](const char *key) -> const std::string * {
    auto it = ini.find(key);
    return it == ini.end() ? nullptr : &it->second;
  };
  const std::string *port = value(kHttpPortKey), *logFile = value(kLogFileKey), *user = value(kUserNameKey);
  // Only the presence of the keys counts: httpPort=abc together with the other two gives complete
  // as true and port 0.
  info.complete = port && logFile && user;
  if (port) info.port = parseInt32(*port);
  if (logFile) info.logFile = *logFile;
  if (user) info.userName = *user;
  return info;
}

}  // namespace trovia::server
