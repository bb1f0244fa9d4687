// Machine identity and information, running processes, broadcasts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tr_cmd.h"

// The release code for a product version: 0x1000 plus the minor release for
// the six releases the code table knows, else 0x1000 (left unchanged when
// no prefix matches).
void sysReleaseCode(std::string_view version, int *code);

// "NAME VERSION_ID" from an os-release file (NAME alone when it has no
// version); the kernel's own name when the file cannot be read. Stores the
// release code in `*code` when a version is found and a prefix matches.
std::string osVersionFrom(const char *osReleasePath, int *code);
// The same, from the system's os-release record.
std::string osVersion(int *code);

// The hardware UUID, or none (with the error line "Unknown system UUID").
std::optional<std::string> systemUUIDFrom(const char *path);

TRResult cmd_sysuuid(const char *name, const TRValue &args);
TRResult cmd_sysinfo(const char *name, const TRValue &args);
TRResult cmd_broadcast(const char *name, const TRValue &args);
TRResult cmd_procs(const char *name, const TRValue &args);
