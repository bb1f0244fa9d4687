// One fuzz input is one property-list file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/plist_cmd.h"
#include "cmd/tr_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  TRValue value;
  std::string error;
  if (!TRPlistParse(bytes, value, error)) {
    if (error.empty()) std::abort();  // every failure names its cause
    return 0;
  }
  // Whatever is read must be writable as JSON (valid UTF-8, finite numbers)
  // and read back the same.
  std::string json;
  if (!TRJsonWrite(value, kTRJsonCompact, json)) std::abort();
  TRValue back;
  if (!TRJsonParse(json, back, error)) std::abort();
  std::string again;
  if (!TRJsonWrite(back, kTRJsonCompact, again) || again != json) std::abort();
  return 0;
}
