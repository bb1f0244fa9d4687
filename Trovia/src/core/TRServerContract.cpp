/*
 * Turns the text values of a pid file into typed fields. Nothing is refused here: a missing key or
 * a port without digits only shows in the result, which the caller judges.
 */
#include "TRServerContract.h"

#include <climits>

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
    // Clamping at each digit keeps long input from overflowing. The limit is one above INT_MAX so
    // that "-2147483648" comes out exact, while "2147483648" is cut to 2147483647 below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

PidInfo ParsePidFile(const trovia::ini::Map &ini) {
  PidInfo info;
  auto value = [&](const char *key) -> const std::string * {
    auto it = ini.find(key);
    return it == ini.end() ? nullptr : &it->second;
  };
  const std::string *port = value(kHttpPortKey), *logFile = value(kLogFileKey), *user = value(kUserNameKey);
  info.complete = port && logFile && user;
  if (port) info.port = parseInt32(*port);
  if (logFile) info.logFile = *logFile;
  if (user) info.userName = *user;
  return info;
}

}  // namespace trovia::server
