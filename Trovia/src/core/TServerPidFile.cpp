/*
 * Turns a pid file into a parsed map by passing a series of gates: the owner of the process, the
 * folder, the file, then the parse. A gate that refuses ends the call through one lambda, which
 * fills the error and returns no value. The folder stays open and the file is opened relative to
 * it, so the folder examined is the one the file comes from.
 */
#include "core/TServerPidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/TRProc.h"
#include "trovia/unique_fd.h"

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
    // A signal that interrupts the read before any data came is no failure. Other errors leave
    // errno for the caller's message.
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

}  // namespace

std::optional<trovia::ini::Map> TRReadServerPidFile(const std::string &path, pid_t pid, trovia::Error *error) {
  auto fail = [&](const std::string &why) -> std::optional<trovia::ini::Map> {
    trovia::SetError(error, why);
    return std::nullopt;
  };
  std::optional<uid_t> owner = TRProcessOwner(pid);
  if (!owner) return fail("No server process with id " + std::to_string(pid));
  const uid_t self = geteuid();
  if (*owner != self) return fail("The server process belongs to another user (" + std::to_string(*owner) + ")");

  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a" and "b", "/b" gives "/", and a bare "b" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  trovia::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(std::strerror(errno));
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return fail(std::strerror(errno));
  // 022 is the write bits of group and others: the user's own 0755 folder passes here, a
  // root-owned 1777 one through the sticky test.
  const bool closed = st.st_uid == self && (st.st_mode & 022) == 0;
  const bool sticky = (st.st_uid == self || st.st_uid == 0) && (st.st_mode & S_ISVTX) != 0;
  if (!closed && !sticky) return fail("The folder lets another account replace the file");
  // O_NONBLOCK keeps a FIFO under this name from blocking the open before the regular file test
  // can refuse it.
  trovia::UniqueFd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(std::strerror(errno));
  if (fstat(file.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  if (st.st_uid != self) return fail("The file does not belong to the server's user");
  std::string text;
  if (!readAll(file.get(), &text)) return fail(std::strerror(errno));
  trovia::Error why;
  auto map = trovia::ini::ParseText(text, &why);
  if (!map) return fail("The file couldn't be opened: " + why.description);
  return map;
}
