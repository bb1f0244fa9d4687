// Unpacking an update for a bundle kept in a folder of the user's.
//
// The update file is a tar archive (plain, gzip, bzip2 or xz) of the whole
// bundle under one top folder "Trovia/". Only folders, regular files,
// symbolic links that stay inside the bundle and hard links to other members
// are accepted; absolute names, ".." and anything else refuse the whole
// archive. Nothing is ever written outside the destination folder.
#pragma once

#include <string>

#include "trovia/error.h"

namespace trovia::update {

inline constexpr const char *kArchiveTopFolder = "Trovia";

// Unpacks `archive` into the existing, empty folder `dest`, which becomes
// the new bundle. False (with `error`) on the first refused or unreadable
// member; the caller removes `dest` then.
bool unpackBundle(const std::string &archive, const std::string &dest, trovia::Error *error);

}  // namespace trovia::update
