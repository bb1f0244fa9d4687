// Other accounts of this machine, for tests that play another user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace trovia::test {

// An account other than root whose home folder exists, with its primary
// group.
struct HomeAccount {
  std::string name;
  std::string group;
  uid_t uid;
};
std::optional<HomeAccount> FindAccountWithHome();

}  // namespace trovia::test
