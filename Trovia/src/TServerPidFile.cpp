/*
 * Reads a server's pid file once the account behind the process and the file has been checked.
 * TRReadServerPidFile finds the process's user through /proc, accepts the application's own user,
 * root or the user from the helper's record, and then requires the file to belong to that same
 * user. Both files are checked with fstat on the open descriptor that is then read, so a path
 * replaced in between cannot change what was checked.
 */
#include "TServerPidFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Reads a whole regular file through an already opened descriptor.
bool readAll(int fd, std::string *text) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A signal can interrupt read before any data arrives; that is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// Closes the descriptor on every return path; a failed open leaves -1, which is skipped.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<uid_t> TRProcessOwner(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    // The line lists the real user first, then the effective one: "Uid: 1000 0 0 0" gives 0.
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uid_t> TRHelperRunUser(const std::string &recordPath) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps open from
  // hanging on a FIFO before the file type is checked.
  Fd file{open(recordPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat st;
  // Only the daemon (root) may have written it.
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return std::nullopt;
  std::string text;
  if (!readAll(file.fd, &text)) return std::nullopt;
  auto map = TRIniFile::parseIniText(text, nullptr);
  if (!map) return std::nullopt;
  auto it = map->find("userName");
  if (it == map->end()) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry, *found = nullptr;
  // An unknown name is no error for getpwnam_r: it returns 0 and leaves `found` null, so both are
  // tested.
  if (getpwnam_r(it->second.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

std::optional<TRIniMap> TRReadServerPidFile(const std::string &path, pid_t pid, const std::string &runUserRecord,
                                            std::string *error) {
  auto fail = [&](const std::string &why) -> std::optional<TRIniMap> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::optional<uid_t> owner = TRProcessOwner(pid);
  if (!owner) return fail("No server process with id " + std::to_string(pid));
  // The record is read only when the first two tests fail. A record without a usable user gives an
  // empty optional, which never equals the owner.
  if (*owner != getuid() && *owner != 0 && owner != TRHelperRunUser(runUserRecord))
    return fail("The server process runs as an unexpected user (" + std::to_string(*owner) + ")");

  Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (fstat(file.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  if (st.st_uid != *owner) return fail("The file does not belong to the server's user");
  std::string text;
  if (!readAll(file.fd, &text)) return fail(std::strerror(errno));
  std::string why;
  auto map = TRIniFile::parseIniText(text, &why);
  if (!map) return fail("The file couldn't be opened: " + why);
  return map;
}
