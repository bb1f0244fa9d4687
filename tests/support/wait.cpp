/*
 * Polls a condition with growing pauses until a deadline.
 */
#include "support/wait.h"

#include <algorithm>
#include <thread>

namespace trovia::test {

bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  for (;;) {
    // Checked before the clock, so even a zero limit tests the condition once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace trovia::test
