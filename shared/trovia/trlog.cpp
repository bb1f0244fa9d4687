#include "trovia/trlog.h"

#include <cstdarg>

namespace {

struct LogConfig {
  FILE *stream;
  int debug;
};

LogConfig logcfg;

// Runs at program load, before any command registers itself, so that
// registration code may already log.
__attribute__((constructor(101))) void initlog() {
  logcfg.stream = stderr;
  logcfg.debug = 0;
}

void writeLine(const char *format, va_list ap) {
  FILE *out = logcfg.stream ? logcfg.stream : stderr;
  vfprintf(out, format, ap);
  fputc('\n', out);
  fflush(out);  // failures on the log stream are ignored
}

}  // namespace

void TRInitLog(FILE *stream, int debug) {
  logcfg.stream = stream;
  logcfg.debug = debug;
}

bool TRLogDebugEnabled() { return logcfg.debug != 0; }

void TRErr(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  writeLine(format, ap);
  va_end(ap);
}

void TRDbg(const char *format, ...) {
  if (!logcfg.debug) return;
  va_list ap;
  va_start(ap, format);
  writeLine(format, ap);
  va_end(ap);
}
