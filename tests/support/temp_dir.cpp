/*
 * Makes uniquely named folders with mkdtemp() and deletes them, contents included, when their
 * TempDir goes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace trovia::test {

std::filesystem::path scratchFolder() {
  const char *own = getenv("TROVIA_TEST_SCRATCH");
  // A variable that is set but empty counts as unset.
  return own && *own ? std::filesystem::path(own) : std::filesystem::temp_directory_path();
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path &parent) {
  std::string pattern = (parent / "trovia-test-XXXXXX").string();
  // Replaces the six X in place, so `pattern` then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all() does not throw filesystem errors out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

}  // namespace trovia::test
