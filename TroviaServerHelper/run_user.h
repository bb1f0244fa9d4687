// The run user: checking an account name, and keeping the chosen one in a
// root-owned INI file that is always either the old or the new whole file.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trovia/error.h"

namespace trovia::helper {

// False for a name holding "/" or beginning with ".": such a name could lead
// a path built from it somewhere else.
bool IsSafeUserName(std::string_view name);

struct Account {
  uid_t uid;
  std::string home;
};
// The account of exactly this name in the account database, if any.
std::optional<Account> LookUpAccount(const std::string &name);

// True when `path` is absolute and names an existing folder (links followed).
bool IsFolder(const std::string &path);

class RunUserStore {
 public:
  explicit RunUserStore(std::string dir);
  // Replaces the stored file with "userName=<name>": a temporary file in the
  // same folder is written, synced and renamed over the old one, and the
  // folder is synced, so a crash leaves the old or the new file, never a
  // torn one. Creates the folder (mode 0755) when missing.
  bool store(const std::string &name, trovia::Error *error) const;
  // The stored name; empty when nothing (or no readable file) is stored.
  std::string load() const;
  const std::string &path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Keeps a caller that is refused again and again from flooding the log:
// per uid, at most kLines refusals are logged within kWindowSeconds; the
// first one past that is told as suppressed, the rest are dropped until the
// window has passed.
class RefusalLog {
 public:
  static constexpr int kLines = 3;
  static constexpr long kWindowSeconds = 60;
  enum class Verdict { Log, LogSuppressed, Drop };
  // `now` in seconds from any fixed start (a monotonic clock).
  Verdict note(uid_t uid, long now);

 private:
  struct Window {
    long start = 0;
    int count = 0;
  };
  std::map<uid_t, Window> windows_;
};

}  // namespace trovia::helper
