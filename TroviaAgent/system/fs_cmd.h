// Standard folder locations.
#pragma once

#include <optional>
#include <string>

#include "core/tr_cmd.h"

// Folder kinds: 0/1 application data (user, system), 2/3 caches, 4 pictures,
// 5 music, 6 videos, 10 the shared public folder, 11 applications, 12/13
// logs, 14 the temporary folder. None for a kind the system lacks.
std::optional<std::string> fs_special(int kind);

// [] or [{"path": ..., "name": display name}] for a media folder kind.
TRValue getMediaFolders(int kind);

TRResult cmd_folders(const char *name, const TRValue &args);
