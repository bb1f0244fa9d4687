// The agent's command registry: one process-wide table of named procedures,
// filled while the program loads and read-only afterwards.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "osx_utl.h"
#include "tr_value.h"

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

inline constexpr int kTRCmdCapacity = 256;

// Appends a command. Entries keep the agent's fixed command order
// (kTRCmdOrder in tr_cmd.cpp) whatever order the modules load in; names
// outside that list follow in registration order.
void TRCmdAdd(const char *name, TRCmdProc proc, const char *help);
// No value when no command has the name; otherwise the procedure's result,
// with null in place of nothing.
std::optional<TRResult> TRCmdRun(std::string_view name, const TRValue &args);
// Whether a command has the name.
bool TRCmdExists(std::string_view name);

// Registered commands, in table order (for tests).
int TRCmdCount();
const char *TRCmdNameAt(int index);

// Registers `proc` under `name` before main runs. The entry function is
// named __tr_cmd_sub_<name><proc>.
#define TR_CMD_REGISTER(name, proc, help)                                   \
  __attribute__((constructor)) static void __tr_cmd_sub_##name##proc() { \
    TRCmdAdd(#name, proc, help);                                          \
  }
