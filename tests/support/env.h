// Changing the environment for one scope.
#pragma once

#include <optional>
#include <string>

namespace trovia::test {

// Sets (or, with null, removes) an environment variable for as long as the
// object lives, so that child processes started meanwhile inherit it; the
// old value comes back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ScopedEnv(const char *name, const std::string &value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace trovia::test
