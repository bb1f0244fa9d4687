// The one owner of a file descriptor in every program: it closes the
// descriptor when it goes, hands it on by moving and is never copied, so
// that no early return leaks a descriptor and none is closed twice.
//
//   trovia::UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   if (!dir) return fail(errno);
//   int raw = dir.get();  // still owned; release() hands ownership on
#pragma once

#include <unistd.h>

#include <utility>

namespace trovia {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Owns `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace trovia
