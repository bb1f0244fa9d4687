// Finding a running process by the file name of its executable, and being
// told on the main thread when a process (not necessarily a child) exits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>

class TRPidWatch;
struct TRPidWatchDeleter {
  void operator()(TRPidWatch *watch) const;
};
using TRWatchHandle = std::unique_ptr<TRPidWatch, TRPidWatchDeleter>;

// Stands for processes of every account in TRFindPid.
inline constexpr uid_t TRAnyOwner = static_cast<uid_t>(-1);

// The first process, in ascending id order, whose executable's file name is
// exactly `name` and, unless `owner` is TRAnyOwner, whose effective user is
// `owner`; 0 when there is none. Unreadable processes are skipped.
pid_t TRFindPid(const char *name, uid_t owner = TRAnyOwner);

// The effective user of a process; no value when it cannot be read.
std::optional<uid_t> TRProcessOwner(pid_t pid);

// Starts watching `pid`; `handler` runs once on the main thread when it
// exits (at once, queued, when it has already gone). Without pidfds the
// process is looked at every 200 ms instead.
TRWatchHandle TRWatchPid(pid_t pid, std::function<void()> handler);

// Stops the watch; its handler no longer runs. A null handle is ignored.
void TRWatchCancel(TRWatchHandle &handle);

// A pidfd for `pid`, or -1 with errno set. With TROVIA_NO_PIDFD in the
// environment it is always refused (ENOSYS), as a seccomp filter or an old
// kernel would, so that the fallbacks can be tried.
int TROpenPidfd(pid_t pid);
bool TRPidfdRefused();
