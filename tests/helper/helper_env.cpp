/*
 * Builds JSON with an exact number of nested objects by writing as many closing braces as opening
 * ones; zero levels give a bare 1.
 */
#include "helper_env.h"

namespace trovia::test {

std::string NestedJson(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"k\":";
  s += "1";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

}  // namespace trovia::test
