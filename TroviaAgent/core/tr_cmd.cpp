/*
 * Finds commands by name and runs them, searching the agent's constant table first and the test
 * table second. Since lookup stops at the first match, a test command cannot replace an agent
 * command of the same name. Positions run through both tables as if they were one list.
 */
#include "core/tr_cmd.h"

#include <cstring>

namespace {

// Only a view: the array handed to TRCmdSetTestCommands has to outlive every lookup.
std::span<const TRCmd> testCommands;

const TRCmd *findIn(std::span<const TRCmd> table, std::string_view name) {
  for (const TRCmd &c : table)
    // Exact byte comparison: a name with a NUL byte matches nothing.
    if (name.size() == std::strlen(c.name) && std::memcmp(name.data(), c.name, name.size()) == 0) return &c;
  return nullptr;
}

}  // namespace

void TRCmdSetTestCommands(std::span<const TRCmd> commands) { testCommands = commands; }

const TRCmd *TRCmdFind(std::string_view name) {
  const TRCmd *c = findIn(kTRCommands, name);
  return c ? c : findIn(testCommands, name);
}

std::optional<TRResult> TRCmdRun(std::string_view name, const TRValue &args) {
  const TRCmd *c = TRCmdFind(name);
  if (!c) return std::nullopt;
  // Passes the table's own name, which is NUL-terminated, whereas the view `name` need not be.
  TRResult r = c->proc(c->name, args);
  if (r.isNothing()) return TRResult(TRValue());
  return r;
}

int TRCmdCount() { return static_cast<int>(kTRCommands.size() + testCommands.size()); }

const char *TRCmdNameAt(int index) {
  if (index < 0) return nullptr;
  size_t i = static_cast<size_t>(index);
  if (i < kTRCommands.size()) return kTRCommands[i].name;
  // From here `i` counts within the test table.
  i -= kTRCommands.size();
  return i < testCommands.size() ? testCommands[i].name : nullptr;
}

TRResult cmd_help(const char *, const TRValue &) {
  TRValue help = TRCreateDictionary(static_cast<size_t>(TRCmdCount()));
  for (std::span<const TRCmd> table : {kTRCommands, testCommands})
    for (const TRCmd &c : table) help.set(c.name, TRValue(c.help));
  return help;
}
