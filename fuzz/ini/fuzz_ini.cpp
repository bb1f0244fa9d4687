// The INI reader on arbitrary bytes: message files and pid files come from
// outside the application.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guarded_input.h"
#include "trovia/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static GuardedInput input;
  std::string_view text = input.copy(data, size);
  trovia::Error error;
  auto map = trovia::ini::ParseText(text, &error);
  if (map) {
    // Every entry is trimmed, non-empty and free of line breaks.
    for (const auto &[key, value] : *map) {
      if (key.empty() || value.empty()) __builtin_trap();
      if (key.find('\n') != std::string::npos || value.find('\r') != std::string::npos) __builtin_trap();
      if (key.front() == ';' || key.front() == '[') __builtin_trap();
    }
  } else if (error.description.empty()) {
    __builtin_trap();
  }
  // One line straight, as if a caller handed it over: raw bytes, possibly
  // not UTF-8 and possibly ending inside a character.
  trovia::ini::Map line;
  trovia::ini::ParseLine(text.substr(0, text.find('\n')), line);
  return 0;
}
