// Waiting for something to happen, on a machine that may be busy.
#pragma once

#include <chrono>
#include <functional>

namespace trovia::test {

// How long a test waits for an event before it gives up: far longer than
// anything takes on a loaded machine, so that it only ends a wait that
// would never finish.
inline constexpr std::chrono::milliseconds kEventLimit{std::chrono::seconds(120)};
inline constexpr int kEventLimitMs = static_cast<int>(kEventLimit.count());

// Checks `done` until it holds or `limit` has passed; whether it held. The
// pauses between checks start short and grow to 50 ms.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = kEventLimit);

}  // namespace trovia::test
