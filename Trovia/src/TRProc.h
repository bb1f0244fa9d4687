// Finding a running process by the file name of its executable, and being
// told on the main thread when a process (not necessarily a child) exits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

class TRPidWatch;
struct TRPidWatchDeleter {
  void operator()(TRPidWatch *watch) const;
};
using TRWatchHandle = std::unique_ptr<TRPidWatch, TRPidWatchDeleter>;

// The first process, in ascending id order, whose executable's file name is
// exactly `name`; 0 when there is none. Unreadable processes are skipped.
pid_t TRFindPid(const char *name);

// Starts watching `pid`; `handler` runs once on the main thread when it
// exits (at once, queued, when it has already gone).
TRWatchHandle TRWatchPid(pid_t pid, std::function<void()> handler);

// Stops the watch; its handler no longer runs. A null handle is ignored.
void TRWatchCancel(TRWatchHandle &handle);
