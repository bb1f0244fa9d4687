#include "support/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace trovia::test {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NotRootOnly(const std::string &path) {
  std::error_code ec;
  // The folders above may be sticky (as /tmp is), where no other account
  // can move or remove root's entries.
  bool above = false;
  for (std::filesystem::path p = std::filesystem::canonical(path, ec);; p = p.parent_path(), above = true) {
    if (ec) return path;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0) return p.string();
    if ((st.st_mode & 022) && !(above && (st.st_mode & S_ISVTX))) return p.string();
    if (p == p.root_path()) return std::string();
  }
}

}  // namespace trovia::test
