// The fuzz input copied so that it ends exactly where readable memory ends:
// the page after it is inaccessible. A read past the input then faults at
// once, in instrumented code and in the (uninstrumented) libraries alike,
// instead of quietly depending on whatever bytes happen to follow.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

class GuardedInput {
 public:
  GuardedInput() = default;
  GuardedInput(const GuardedInput &) = delete;
  GuardedInput &operator=(const GuardedInput &) = delete;
  ~GuardedInput() {
    if (base_) munmap(base_, usable_ + page());
  }

  // The copy stays valid until the next call.
  std::string_view copy(const uint8_t *data, size_t size) {
    if (!base_ || size > usable_) grow(size);
    char *start = base_ + usable_ - size;
    if (size) std::memcpy(start, data, size);
    return {start, size};
  }

 private:
  static size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  // Readable pages for at least `size` bytes, then one guard page.
  void grow(size_t size) {
    if (base_) munmap(base_, usable_ + page());
    const size_t p = page();
    usable_ = (size / p + 1) * p;
    void *m = mmap(nullptr, usable_ + p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<char *>(m);
    if (mprotect(base_ + usable_, p, PROT_NONE) != 0) std::abort();
  }

  char *base_ = nullptr;
  size_t usable_ = 0;
};
