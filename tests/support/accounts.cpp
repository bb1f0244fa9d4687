/*
 * Walks the system's account list and returns the first non-root account with a usable name, an
 * existing home folder and a known primary group, or nothing if none qualifies.
 */
#include "support/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace trovia::test {

std::optional<HomeAccount> FindAccountWithHome() {
  std::optional<HomeAccount> found;
  setpwent();
  while (struct passwd *pw = getpwent()) {
    std::string name = pw->pw_name;
    struct stat st;
    // stat() follows links, so a linked home folder counts too.
    if (pw->pw_uid == 0 || name == "Shared" || name.empty() || name.front() == '.' || !pw->pw_dir ||
        pw->pw_dir[0] != '/' || stat(pw->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    struct group *gr = getgrgid(pw->pw_gid);
    if (!gr) continue;
    found = HomeAccount{name, gr->gr_name, pw->pw_uid};
    break;
  }
  endpwent();
  return found;
}

}  // namespace trovia::test
