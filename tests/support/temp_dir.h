// A private temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace trovia::test {

// Where a process keeps folders that something may still write into up to
// its very end (the web engine flushes its cache as the process exits):
// the scratch folder of the test's namespace (tests/isolate.sh), which
// vanishes with it, or else the system's temporary folder.
std::filesystem::path scratchFolder();

class TempDir {
 public:
  // In the system's temporary folder, or in `parent`.
  TempDir();
  explicit TempDir(const std::filesystem::path &parent);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  // Writes `bytes` to a file in the folder and returns its path.
  std::string write(const std::string &name, const std::string &bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace trovia::test
