// Work with a processor-time allowance. A parser of outside files can spin
// for long on a small hostile file, and a library call cannot be stopped
// halfway, so the work runs in a forked copy of this process that the
// kernel stops once it has used its allowance (a timer on the copy's
// processor clock, with RLIMIT_CPU behind it): processor time, not wall
// time, so a busy machine does not stop sound work. The copy streams its
// result through a pipe to this process, which takes it in as it comes, so
// the result is never held twice.
#pragma once

#include <chrono>
#include <functional>

// No processor-time limit.
inline constexpr std::chrono::milliseconds kTRNoCpuLimit{0};

enum class TRFenceResult { Done, Failed, OverTime };

// Runs `produce` in a copy of this process allowed `cpu` of processor time
// (kTRNoCpuLimit: as long as it takes), writing to the descriptor it is
// given, while `consume` reads what it writes here. Done when both
// returned true; Failed when either returned false, or the copy could not
// run or crashed; OverTime when the allowance ran out. The copy writes
// nothing to the standard output (the reply channel) and ends with this
// process.
TRFenceResult TRRunFenced(const std::function<bool(int out)> &produce, const std::function<bool(int in)> &consume,
                          std::chrono::milliseconds cpu);

// Writes all of `size` bytes to `fd`; false on an error.
bool TRWriteAll(int fd, const void *data, size_t size);
// Reads exactly `size` bytes from `fd`; false on an error or an early end.
bool TRReadAll(int fd, void *data, size_t size);
