// Installs the helper daemon into the given folder (made afresh) once for
// the whole daemon suite, whose cases then each start what was installed
// there: see CMakeLists.txt.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "helper_root.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(argv[1], ec);
  if (!std::filesystem::create_directories(argv[1], ec) || chmod(argv[1], 0755) != 0) {
    std::fprintf(stderr, "cannot make %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::string error = trovia::test::InstallHelperInto(argv[1]);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
