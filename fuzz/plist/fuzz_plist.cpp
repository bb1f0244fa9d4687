// One fuzz input is one property-list file.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plist/plist_cmd.h"
#include "core/tr_json.h"
#include "guarded_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static GuardedInput input;
  std::string_view bytes = input.copy(data, size);
  TRValue value;
  std::string error;
  if (!TRPlistParse(bytes, value, error)) {
    // Every failure names its cause, in text a reply can carry.
    if (error.empty() || !g_utf8_validate(error.data(), static_cast<gssize>(error.size()), nullptr)) std::abort();
    return 0;
  }
  // Whatever is read must be writable as JSON (valid UTF-8, finite numbers)
  // that reads back. (Not necessarily to the same value: a real -0.0 is
  // written "-0", which reads as the integer 0.)
  std::string json;
  if (!TRJsonWrite(value, kTRJsonCompact, json)) std::abort();
  TRValue back;
  if (!TRJsonParse(json, back, error)) std::abort();
  return 0;
}
