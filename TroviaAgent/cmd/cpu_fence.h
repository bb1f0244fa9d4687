// Work with a processor-time allowance. A parser of outside files can spin
// for long on a small hostile file, and a library call cannot be stopped
// halfway, so the work runs in a forked copy of this process that the
// kernel stops once it has used its allowance (a processor-time timer, and
// RLIMIT_CPU behind it): processor time,
// not wall time, so a busy machine does not stop sound work. The copy hands
// its result back through memory shared with the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

// Memory shared with the copy that a fenced piece of work runs in.
class TRSharedBuffer {
 public:
  // Zero-filled; empty (data() null) when it cannot be mapped.
  explicit TRSharedBuffer(size_t bytes);
  TRSharedBuffer(const TRSharedBuffer &) = delete;
  TRSharedBuffer &operator=(const TRSharedBuffer &) = delete;
  ~TRSharedBuffer();
  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

// No processor-time limit.
inline constexpr std::chrono::milliseconds kTRNoCpuLimit{0};

enum class TRFenceResult { Done, Failed, OverTime };

// Runs `work` in a copy of this process allowed `cpu` of processor time
// (kTRNoCpuLimit: as long as it takes). Done when `work` returned true
// there; Failed when it returned false or the copy could not run or
// crashed; OverTime when the allowance ran out. The copy writes nothing to
// the standard output (the reply channel) and ends with this process.
TRFenceResult TRRunFenced(const std::function<bool()> &work, std::chrono::milliseconds cpu);
