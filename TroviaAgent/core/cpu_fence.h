// Work with a processor-time and memory allowance. A parser of outside
// files can spin for long or grow without end on a small hostile file, and
// a library call cannot be stopped halfway, so the work runs in a forked
// copy of this process that the kernel stops once it has used its
// processor time (a timer on the copy's processor clock, with RLIMIT_CPU
// behind it: processor time, not wall time, so a busy machine does not
// stop sound work), and whose allocations fail past its address-space
// allowance (RLIMIT_AS). The copy streams its result through a pipe to
// this process, which takes it in as it comes, so the result is never held
// twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

enum class TRFenceResult { Done, Failed, OverTime };

// What the copy may spend. Both are always set: no work of a parser of
// outside files runs unbounded.
struct TRFenceLimits {
  std::chrono::milliseconds cpu;  // processor time; more than zero
  // Address space the copy may map beyond what the agent had mapped when
  // it was copied (the copy starts with all of the agent's mappings).
  size_t extraBytes;
};

// Runs `produce` in a copy of this process held to `limits`, writing to
// the descriptor it is given, while `consume` reads what it writes here.
// Done when both returned true; Failed when either returned false, or the
// copy could not run or crashed (as it does when it runs out of address
// space); OverTime when the processor time ran out. The copy writes
// nothing to the standard output (the reply channel) and ends with this
// process.
TRFenceResult TRRunFenced(const std::function<bool(int out)> &produce, const std::function<bool(int in)> &consume,
                          TRFenceLimits limits);

// Writes all of `size` bytes to `fd`; false on an error.
bool TRWriteAll(int fd, const void *data, size_t size);
// Reads exactly `size` bytes from `fd`; false on an error or an early end.
bool TRReadAll(int fd, void *data, size_t size);
