/*
 * Writes a reply to a stdio stream; a short write returns before the line feed, while an empty
 * reply still sends one.
 */
#include "macio.h"

#include <cstring>

#include "trovia/trlog.h"

bool TRWriteData(FILE *stream, const void *bytes, size_t length) {
  if (length > 0 && fwrite(bytes, 1, length, stream) != length) {
    TRErr("TRWriteData writed less bytes than expected");
    return false;
  }
  fputc('\n', stream);
  return fflush(stream) == 0;
}

bool TRWriteText(FILE *stream, const char *text) { return TRWriteData(stream, text, std::strlen(text)); }
