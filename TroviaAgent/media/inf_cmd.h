// The formats and minfo commands: the readable media formats, and what a
// path is (kind, name parts, size, mode, times) with its image or PDF facts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/tr_cmd.h"

// The working record of minfo.
struct inf_args {
  std::string fpath;
  int32_t index = 0;
  std::string fextn;
  int32_t ftype = 0;
};

TRResult cmd_formats(const char *name, const TRValue &args);
TRResult cmd_minfo(const char *name, const TRValue &args);
bool inf_parse_args(const TRValue &args, inf_args &record, TRErrorObject *error);
// Adds the file keys of record.fpath to `reply`; false when the path cannot
// be examined or is not a folder or regular file.
bool inf_path(TRValue &reply, inf_args &record, bool resolveAliases);
// Milliseconds since the epoch, the fraction truncated.
int64_t getFileTime(const struct timespec &time);

// The last path component without trailing slashes, and its parts: a
// leading dot does not begin an extension.
std::string inf_last_component(const std::string &path);
std::string inf_extension(const std::string &component);
std::string inf_base_name(const std::string &component);
