// One fuzz input is one request line (line feeds included: the handler must
// cope with whatever bytes a line holds). Replies go to /dev/null.
#include <cstdint>
#include <cstdio>

#include "request.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TRHandleLine(reinterpret_cast<const char *>(data), size);
  return 0;
}
