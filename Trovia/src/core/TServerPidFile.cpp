#include "TServerPidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TRProc.h"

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
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<TRIniMap> TRReadServerPidFile(const std::string &path, pid_t pid, std::string *error) {
  auto fail = [&](const std::string &why) -> std::optional<TRIniMap> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::optional<uid_t> owner = TRProcessOwner(pid);
  if (!owner) return fail("No server process with id " + std::to_string(pid));
  const uid_t self = geteuid();
  if (*owner != self) return fail("The server process belongs to another user (" + std::to_string(*owner) + ")");

  Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (fstat(file.fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  if (st.st_uid != self) return fail("The file does not belong to the server's user");
  std::string text;
  if (!readAll(file.fd, &text)) return fail(std::strerror(errno));
  std::string why;
  auto map = TRIniFile::parseIniText(text, &why);
  if (!map) return fail("The file couldn't be opened: " + why);
  return map;
}
