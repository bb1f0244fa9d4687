// Opening outside paths for reading without ever opening anything but a
// regular file. Opening a device can act by itself (a watchdog starts, a
// tape rewinds, a terminal becomes the controlling one) and a FIFO blocks,
// so the type is checked on a handle that does not open the object
// (O_PATH), and only a regular file is then opened, through that same
// handle, and checked again to be the file that was examined.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "trovia/unique_fd.h"

// The file a request is about, as the server checked it: while one is
// set, opening `path` (by TRRegularFile::open) gives a file only when it
// is the very file of that device and inode. The server checks a file
// through a descriptor and names its identity in the request, so that a
// folder of the path swapped for a link after that check leads the agent
// to nothing rather than to another file. Set for one request.
class TRExpectedFile {
 public:
  TRExpectedFile(std::string path, unsigned long long dev, unsigned long long ino);
  ~TRExpectedFile();
  TRExpectedFile(const TRExpectedFile &) = delete;
  TRExpectedFile &operator=(const TRExpectedFile &) = delete;
  // False when a file is expected at `path` and `st` is another.
  static bool allows(const std::string &path, const struct stat &st);
  // Parses "<dev>:<ino>" (decimal); false for anything else.
  static bool parse(const std::string &text, unsigned long long *dev, unsigned long long *ino);

 private:
  std::string path_;
  unsigned long long dev_;
  unsigned long long ino_;
};

class TRRegularFile {
 public:
  // Opens `path` (symbolic links followed) for reading. Null with `err`
  // set to an errno value when the path cannot be examined or opened, to
  // EINVAL when it is not a regular file, or to ESTALE when it is not the
  // file the request expects there (TRExpectedFile).
  static std::optional<TRRegularFile> open(const std::string &path, int *err = nullptr);
  // Opens `name` inside the folder open as `dirfd`, following no symbolic
  // link at all (`name` is a single component): a link there is EINVAL like
  // any other entry that is not a regular file.
  static std::optional<TRRegularFile> openAt(int dirfd, const std::string &name, int *err = nullptr);

  TRRegularFile(TRRegularFile &&other) noexcept = default;
  TRRegularFile &operator=(TRRegularFile &&other) noexcept = default;
  TRRegularFile(const TRRegularFile &) = delete;
  TRRegularFile &operator=(const TRRegularFile &) = delete;
  ~TRRegularFile() = default;

  int fd() const { return fd_.get(); }
  const struct stat &status() const { return status_; }
  // A path that names exactly this open file, for libraries that take a
  // file name and open it themselves: the descriptor's entry in /proc, or
  // the checked path itself where /proc is not mounted.
  const std::string &readPath() const { return readPath_; }

 private:
  TRRegularFile(trovia::UniqueFd fd, const struct stat &status, std::string readPath);
  // Opens for reading what the O_PATH `handle` pins, once it is checked to
  // be a regular file; `path` is used only where /proc is missing.
  static std::optional<TRRegularFile> fromHandle(trovia::UniqueFd handle, const std::string *path, int *err);
  trovia::UniqueFd fd_;
  struct stat status_ {};
  std::string readPath_;
};
