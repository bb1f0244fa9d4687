// The agent's diagnostic log: plain lines on a stream, no prefix, no time
// stamp. Error lines are always written, debug lines only when enabled.
#pragma once

#include <cstdio>

void TRInitLog(FILE *stream, int debug);
void TRErr(const char *format, ...) __attribute__((format(printf, 1, 2)));
void TRDbg(const char *format, ...) __attribute__((format(printf, 1, 2)));
// True when debug lines are written.
bool TRLogDebugEnabled();
