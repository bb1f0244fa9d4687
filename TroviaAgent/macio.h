// Writing replies: bytes, one line feed, flush.
#pragma once

#include <cstddef>
#include <cstdio>

// True when all bytes, the line feed and the flush succeeded.
bool TRWriteData(FILE *stream, const void *bytes, size_t length);
bool TRWriteText(FILE *stream, const char *text);
