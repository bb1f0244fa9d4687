// Thumbnailer entries and PNG text chunks over arbitrary bytes.
#include <string>

#include "icon/ico_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (auto t = TRParseThumbnailer(text))
    TRExpandThumbnailerExec(t->exec, "/tmp/-a b'c\"d", "file:///tmp/-a%20b", "/tmp/out.png", 256);
  TRPngTextChunks(text);
  TRPngTextChunks(std::string("\x89PNG\r\n\x1a\n", 8) + text);
  return 0;
}
