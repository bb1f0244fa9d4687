// Icons of the desktop icon theme: the file of the best-sized icon for a
// list of icon names, looked up in Adwaita and then hicolor.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The icon file for the first name that the themes have, at the size
// closest to `size` (larger preferred); null when none has any.
std::optional<std::string> TRFindIcon(const std::vector<std::string> &names, int size);

// Icon names for a path's content type, most specific first; a folder's
// when `isFolder`. Empty when the path cannot be examined.
std::vector<std::string> TRIconNamesForPath(const std::string &path, bool isFolder);
