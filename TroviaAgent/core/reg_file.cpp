#include "core/reg_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

const TRExpectedFile *expected = nullptr;

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int fail(int *err, int value) {
  if (err) *err = value;
  return -1;
}

}  // namespace

TRExpectedFile::TRExpectedFile(std::string path, unsigned long long dev, unsigned long long ino)
    : path_(std::move(path)), dev_(dev), ino_(ino) {
  expected = this;
}

TRExpectedFile::~TRExpectedFile() {
  if (expected == this) expected = nullptr;
}

bool TRExpectedFile::allows(const std::string &path, const struct stat &st) {
  if (!expected || path != expected->path_) return true;
  return static_cast<unsigned long long>(st.st_dev) == expected->dev_ &&
         static_cast<unsigned long long>(st.st_ino) == expected->ino_;
}

bool TRExpectedFile::parse(const std::string &text, unsigned long long *dev, unsigned long long *ino) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
  }
  if (colon > 20 || text.size() - colon - 1 > 20) return false;
  errno = 0;
  *dev = std::strtoull(text.c_str(), nullptr, 10);
  *ino = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
  return errno == 0;
}

std::optional<TRRegularFile> TRRegularFile::open(const std::string &path, int *err) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    fail(err, ENOENT);
    return std::nullopt;
  }
  // An O_PATH handle pins the object without opening it: no driver code
  // runs and a FIFO does not block.
  trovia::UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!handle) {
    fail(err, errno);
    return std::nullopt;
  }
  return fromHandle(std::move(handle), &path, err);
}

std::optional<TRRegularFile> TRRegularFile::openAt(int dirfd, const std::string &name, int *err) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    fail(err, EINVAL);
    return std::nullopt;
  }
  // With O_NOFOLLOW an O_PATH open of a link pins the link itself, which
  // the type check below then refuses.
  trovia::UniqueFd handle(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) {
    fail(err, errno);
    return std::nullopt;
  }
  return fromHandle(std::move(handle), nullptr, err);
}

std::optional<TRRegularFile> TRRegularFile::fromHandle(trovia::UniqueFd handle, const std::string *path, int *err) {
  struct stat checked;
  bool examined = fstat(handle.get(), &checked) == 0;
  int statErrno = errno;
  if (!examined || !S_ISREG(checked.st_mode)) {
    fail(err, examined ? EINVAL : statErrno);
    return std::nullopt;
  }
  if (path && !TRExpectedFile::allows(*path, checked)) {
    fail(err, ESTALE);
    return std::nullopt;
  }
  // Reopening the handle's /proc entry opens the very object that was
  // checked; without /proc the path (when there is one) is opened again
  // and compared.
  bool haveProc = true;
  trovia::UniqueFd fd(::open(procPath(handle.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd && errno == ENOENT && path) {
    haveProc = false;
    fd.reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  }
  int openErrno = errno;
  handle.reset();
  if (!fd) {
    fail(err, openErrno);
    return std::nullopt;
  }
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFile(opened, checked)) {
    fail(err, EINVAL);
    return std::nullopt;
  }
  // Reads need no O_NONBLOCK on a regular file, and libraries that take
  // the descriptor over expect blocking reads.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (err) *err = 0;
  std::string readPath = haveProc ? procPath(fd.get()) : *path;
  return TRRegularFile(std::move(fd), opened, std::move(readPath));
}

TRRegularFile::TRRegularFile(trovia::UniqueFd fd, const struct stat &status, std::string readPath)
    : fd_(std::move(fd)), status_(status), readPath_(std::move(readPath)) {}
