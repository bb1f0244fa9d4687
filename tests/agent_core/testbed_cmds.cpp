// The agent plus commands that only tests need, in a table of their own.
#include <cmath>
#include <stdexcept>

#include "agent_main.h"
#include "cmd/tr_cmd.h"

namespace {

TRResult testNothing(const char *, const TRValue &) { return {}; }
TRResult testThrow(const char *, const TRValue &) { throw std::runtime_error("Thrown on purpose"); }
TRResult testNan(const char *, const TRValue &) { return TRValue(std::nan("")); }
TRResult testEcho(const char *, const TRValue &args) { return args; }
TRResult testError(const char *, const TRValue &) { return TRError("Failed with %d", 7); }

constexpr TRCmd kTestCommands[] = {
    {"t_nothing", testNothing, "returns nothing", 0},
    {"t_throw", testThrow, "throws", 0},
    {"t_nan", testNan, "returns NaN", 0},
    {"t_echo", testEcho, "returns its arguments", 0},
    {"t_error", testError, "returns an error", 0},
};

}  // namespace

int main(int argc, char **argv) {
  TRCmdSetTestCommands(kTestCommands);
  TRAgentMain(argc, argv);
}
