// The agent's command registry: one constant table of named procedures
// (kTRCommands, in commands.cpp), looked up by the request loop.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/osx_utl.h"
#include "core/tr_value.h"

// What a command procedure gives back: nothing, a JSON value, or an error.
class TRResult {
 public:
  TRResult() = default;
  TRResult(TRValue value) : r_(std::move(value)) {}
  TRResult(TRErrorObject error) : r_(std::move(error)) {}
  template <typename T>
    requires std::is_constructible_v<TRValue, T> && (!std::is_same_v<std::decay_t<T>, TRValue>)
  TRResult(T &&value) : r_(TRValue(std::forward<T>(value))) {}

  bool isNothing() const { return r_.index() == 0; }
  bool isError() const { return r_.index() == 2; }
  const TRValue &value() const { return std::get<TRValue>(r_); }
  TRValue &value() { return std::get<TRValue>(r_); }
  const TRErrorObject &error() const { return std::get<TRErrorObject>(r_); }

 private:
  std::variant<std::monostate, TRValue, TRErrorObject> r_;
};

using TRCmdProc = TRResult (*)(const char *name, const TRValue &args);

// Command flags.
enum : unsigned {
  // Changes nothing outside the process and opens nothing its arguments
  // name: the answer depends only on the arguments, the build and the
  // user's own settings. Such a command may run on any input.
  kTRCmdInert = 1u << 0,
};

// One command: the name a request uses, its procedure, its line in `help`.
struct TRCmd {
  const char *name;
  TRCmdProc proc;
  const char *help;
  unsigned flags;
};

// The agent's commands, in the order `help` lists them.
extern const std::span<const TRCmd> kTRCommands;

// A second table looked up after the agent's own and listed after it by
// `help`: commands that only a test program has. Set once, before the
// first request.
void TRCmdSetTestCommands(std::span<const TRCmd> commands);

// The command with the name (exact bytes), or null.
const TRCmd *TRCmdFind(std::string_view name);
// No value when no command has the name; otherwise the procedure's result,
// with null in place of nothing.
std::optional<TRResult> TRCmdRun(std::string_view name, const TRValue &args);

// All commands, the agent's then the test ones, by position.
int TRCmdCount();
const char *TRCmdNameAt(int index);

// The `help` command: every command's name mapped to its help text.
TRResult cmd_help(const char *name, const TRValue &args);
