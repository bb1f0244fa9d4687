// Reading and checking files in tests.
#pragma once

#include <string>

namespace trovia::test {

// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string &path);

// Empty when `path` and every folder above it belong to root and nobody
// else may write to them, as the helper's installer demands of a bundle;
// otherwise the first path at fault. A build folder below one that others
// can write to (a checkout in /tmp) cannot install the helper.
std::string NotRootOnly(const std::string &path);

}  // namespace trovia::test
