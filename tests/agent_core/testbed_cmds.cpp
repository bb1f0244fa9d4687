// Commands registered only in the test agent.
#include <cmath>
#include <stdexcept>

#include "cmd/tr_cmd.h"

namespace {

TRResult testNothing(const char *, const TRValue &) { return {}; }
TRResult testThrow(const char *, const TRValue &) { throw std::runtime_error("Thrown on purpose"); }
TRResult testNan(const char *, const TRValue &) { return TRValue(std::nan("")); }
TRResult testEcho(const char *, const TRValue &args) { return args; }
TRResult testError(const char *, const TRValue &) { return TRError("Failed with %d", 7); }

}  // namespace

TR_CMD_REGISTER(t_nothing, testNothing, "returns nothing")
TR_CMD_REGISTER(t_throw, testThrow, "throws")
TR_CMD_REGISTER(t_nan, testNan, "returns NaN")
TR_CMD_REGISTER(t_echo, testEcho, "returns its arguments")
TR_CMD_REGISTER(t_error, testError, "returns an error")
