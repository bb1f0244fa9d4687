// The one error type of every program: a failure as a person reads it (the
// description), with the domain and code of whoever made it. Errors of our
// own code are of the domain "Trovia" with code 0; a platform service's
// error may carry its own. A function that can fail returns false (or
// null) and fills an optional error slot:
//
//   bool load(const std::string &path, trovia::Error *error) {
//     if (...) return trovia::SetError(error, "The file cannot be read");
//   }
#pragma once

#include <string>
#include <utility>

namespace trovia {

inline constexpr const char kErrorDomain[] = "Trovia";

struct Error {
  std::string domain = kErrorDomain;
  long code = 0;
  std::string description;
};

// Stores an error of our own with `description` in `slot` when one is
// given, replacing what it held; false in every case.
inline bool SetError(Error *slot, std::string description) {
  if (slot) *slot = Error{kErrorDomain, 0, std::move(description)};
  return false;
}

}  // namespace trovia
