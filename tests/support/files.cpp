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
  for (std::filesystem::path p = std::filesystem::canonical(path, ec);; p = p.parent_path()) {
    if (ec) return path;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) return p.string();
    if (p == p.root_path()) return std::string();
  }
}

}  // namespace trovia::test
