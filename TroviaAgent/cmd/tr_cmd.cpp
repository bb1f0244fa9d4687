#include "tr_cmd.h"

#include <cstring>

#include "trovia/trlog.h"

namespace {

// The agent's command table order. Registration entries run in whatever
// order the linker gives their modules; TRCmdAdd places each command by its
// rank here, so `help` always lists the commands in this order.
constexpr const char *kTRCmdOrder[] = {
    "scale",    "pm_deny",   "pm_allow", "pm_reset", "pm_sleep", "pm_shutdown",
    "pm_restart", "sysuuid", "sysinfo",  "broadcast", "procs",   "formats",
    "minfo",    "plist",     "helper",   "folders",  "help",     "ifaces",
};
constexpr int kUnranked = static_cast<int>(std::size(kTRCmdOrder));

const char *CMD_NAME[kTRCmdCapacity];
TRCmdProc CMD_PROC[kTRCmdCapacity];
const char *CMD_HELP[kTRCmdCapacity];
int CMD_RANK[kTRCmdCapacity];
size_t CMD_LEN[kTRCmdCapacity];  // name lengths, so a lookup compares lengths first
int CMD_LAST = 0;

int rankOf(const char *name) {
  for (int i = 0; i < kUnranked; ++i)
    if (std::strcmp(kTRCmdOrder[i], name) == 0) return i;
  return kUnranked;
}

TRResult cmdHelp(const char *, const TRValue &) {
  TRValue help = TRCreateDictionary(static_cast<size_t>(CMD_LAST));
  for (int i = 0; i < CMD_LAST; ++i) help.set(CMD_NAME[i], TRValue(CMD_HELP[i]));
  return help;
}

}  // namespace

TR_CMD_REGISTER(help, cmdHelp, "Help on commands")

void TRCmdAdd(const char *name, TRCmdProc proc, const char *help) {
  if (CMD_LAST >= kTRCmdCapacity) {
    TRErr("Command table is full, not registered: %s", name);
    return;
  }
  int rank = rankOf(name);
  int at = CMD_LAST;
  while (at > 0 && CMD_RANK[at - 1] > rank) {
    CMD_NAME[at] = CMD_NAME[at - 1];
    CMD_PROC[at] = CMD_PROC[at - 1];
    CMD_HELP[at] = CMD_HELP[at - 1];
    CMD_RANK[at] = CMD_RANK[at - 1];
    CMD_LEN[at] = CMD_LEN[at - 1];
    --at;
  }
  CMD_NAME[at] = name;
  CMD_PROC[at] = proc;
  CMD_HELP[at] = help;
  CMD_RANK[at] = rank;
  CMD_LEN[at] = std::strlen(name);
  ++CMD_LAST;
}

namespace {

int find(std::string_view name) {
  for (int i = 0; i < CMD_LAST; ++i)
    // Exact byte comparison: a name with a NUL byte matches nothing.
    if (name.size() == CMD_LEN[i] && std::memcmp(name.data(), CMD_NAME[i], name.size()) == 0) return i;
  return -1;
}

}  // namespace

std::optional<TRResult> TRCmdRun(std::string_view name, const TRValue &args) {
  int i = find(name);
  if (i < 0) return std::nullopt;
  TRResult r = CMD_PROC[i](CMD_NAME[i], args);
  if (r.isNothing()) return TRResult(TRValue());
  return r;
}

bool TRCmdExists(std::string_view name) { return find(name) >= 0; }

int TRCmdCount() { return CMD_LAST; }
const char *TRCmdNameAt(int index) { return index >= 0 && index < CMD_LAST ? CMD_NAME[index] : nullptr; }
