// The agent plus commands that only tests need, in a table of their own.
#include <cmath>
#include <stdexcept>

#include "agent_main.h"
#include "core/tr_cmd.h"

namespace {

// An empty result reaches the client as {"res":null}.
TRResult cmd_t_nothing(const char *, const TRValue &) { return {}; }
// The exception's text becomes the "err" reply, and the agent goes on serving.
TRResult cmd_t_throw(const char *, const TRValue &) { throw std::runtime_error("Thrown on purpose"); }
TRResult cmd_t_nan(const char *, const TRValue &) { return TRValue(std::nan("")); }
TRResult cmd_t_echo(const char *, const TRValue &args) { return args; }
TRResult cmd_t_error(const char *, const TRValue &) { return TRError("Failed with %d", 7); }

constexpr TRCmd kTestCommands[] = {
    {"t_nothing", cmd_t_nothing, "returns nothing", 0},
    {"t_throw", cmd_t_throw, "throws", 0},
    {"t_nan", cmd_t_nan, "returns NaN", 0},
    {"t_echo", cmd_t_echo, "returns its arguments", 0},
    {"t_error", cmd_t_error, "returns an error", 0},
};

}  // namespace

int main(int argc, char **argv) {
  // Must come before TRAgentMain, which takes over from here, so that the test commands are known
  // when the first request arrives.
  TRCmdSetTestCommands(kTestCommands);
  TRAgentMain(argc, argv);
}
