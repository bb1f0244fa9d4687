// TroviaScratchFolder [ROOT]
//
// Makes the shared scratch folder ROOT/var/tmp/Trovia (ROOT defaults to /)
// for the package's configure step: a folder of root's with mode 1777, in
// which every account may create its own files and none may remove
// another's.
//
// It runs as root on a path that any account can create first, so nothing
// here follows a link or trusts a name it looked at earlier:
//  - /var/tmp is opened once and every later step is relative to that
//    descriptor; it must be root's and keep root's entries safe (not
//    writable by others, or sticky);
//  - the folder is made by one mkdir with its final mode (umask cleared);
//  - an existing entry is opened without following links, as a folder
//    only, and accepted only when what was opened is owned by root; a wrong
//    group or mode of root's own folder is corrected on that descriptor;
//  - anything else (a link, a file, another account's folder) is renamed
//    to a fresh name beside it in /var/tmp, which moves the entry itself and
//    never what it points to, and the folder is made again. What was moved
//    aside is logged and left as it was, its owner's: root never opens,
//    enters or removes another account's entry. (Removing it as root would
//    remove whatever that account moved into it, such as a group-shared
//    tree holding a third account's private folder, which the account
//    itself could never remove.)
// Once root's folder stands in the sticky /var/tmp no other account can
// remove or replace it.
//
// Exit status: 0 the folder is in place, 1 it could not be made.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kName = "Trovia";
constexpr mode_t kMode = 01777;
// Rounds of "move the foreign entry aside, make the folder" before giving
// up: another account that keeps re-creating the name makes the configure
// step fail instead of winning.
constexpr int kAttempts = 20;

std::string where;  // ROOT/var/tmp, for messages

int fail(const std::string &why) {
  fprintf(stderr, "TroviaScratchFolder: %s\n", why.c_str());
  return 1;
}

std::string describe(int err) { return std::strerror(err); }

// Renames the entry `kName` of `parent` to a new random name in the same
// folder, never replacing anything there. False (with a message) when
// that failed.
bool moveAside(int parent) {
  for (int i = 0; i < 100; ++i) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      fail("no random numbers: " + describe(errno));
      return false;
    }
    char aside[64];
    snprintf(aside, sizeof aside, "%s.foreign-%02x%02x%02x%02x%02x%02x%02x%02x", kName, random[0], random[1],
             random[2], random[3], random[4], random[5], random[6], random[7]);
    if (renameat2(parent, kName, parent, aside, RENAME_NOREPLACE) == 0) {
      fprintf(stderr,
              "TroviaScratchFolder: %s/%s was not a folder of root's; left it to its owner as %s/%s\n",
              where.c_str(), kName, where.c_str(), aside);
      return true;
    }
    if (errno == ENOENT) return true;  // gone by itself: nothing to move
    if (errno != EEXIST) break;        // another account's entry has that name: draw again
  }
  fail("cannot move " + where + "/" + kName + " aside: " + describe(errno));
  return false;
}

// Makes the folder in `parent` or accepts root's; the exit status.
int makeFolder(int parent) {
  struct stat st;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    mode_t old = umask(0);
    int made = mkdirat(parent, kName, kMode);
    int makeError = errno;
    umask(old);
    if (made != 0 && makeError != EEXIST)
      return fail("cannot make " + where + "/" + kName + ": " + describe(makeError));

    int fd = openat(parent, kName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // removed in between: make it again
    if (fd < 0 && errno != ENOTDIR && errno != ELOOP)
      return fail("cannot open " + where + "/" + kName + ": " + describe(errno));
    if (fd >= 0) {
      if (fstat(fd, &st) != 0) return fail("cannot examine " + where + "/" + kName + ": " + describe(errno));
      if (st.st_uid == 0) {
        // Root's folder (this one's or an earlier one's): group and mode are
        // set on what was opened, never through the name.
        if (st.st_gid != 0 && fchown(fd, 0, 0) != 0)
          return fail("cannot give " + where + "/" + kName + " to root's group: " + describe(errno));
        if ((st.st_mode & 07777) != kMode && fchmod(fd, kMode) != 0)
          return fail("cannot set the mode of " + where + "/" + kName + ": " + describe(errno));
        close(fd);
        return 0;
      }
      close(fd);
    }
    if (!moveAside(parent)) return 1;
  }
  return fail(where + "/" + kName + " is re-created by another account again and again; configure again later");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2) return fail("usage: TroviaScratchFolder [ROOT]");
  std::string root = argc == 2 ? argv[1] : "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  where = (root == "/" ? "" : root) + "/var/tmp";

  int parent = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return fail("cannot open " + where + ": " + describe(errno));
  struct stat st;
  if (fstat(parent, &st) != 0) return fail("cannot examine " + where + ": " + describe(errno));
  if (st.st_uid != 0 || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)))
    return fail(where + " must belong to root and be writable by nobody else, or be sticky");

  return makeFolder(parent);
}
