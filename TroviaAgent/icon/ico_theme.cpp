/*
 * Turns a path into a list of icon names, and a list of names into an icon file on disk. The names
 * come from the content type GIO reports, the specific ones ahead of the generic fallback. The
 * lookup takes each name through the themes in order, and within a theme picks the folder whose
 * size suits best. Theme indexes are read once, on the first lookup, and kept for the life of the
 * process, while the icon files themselves are checked on disk at every lookup.
 */
#include "icon/ico_theme.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

// The desktop's own theme first, then the theme every theme falls back to.
constexpr const char *kThemes[] = {"Adwaita", "hicolor"};
// Tried in this order, so a PNG wins over an SVG of the same name in the same folder.
constexpr const char *kExtensions[] = {".png", ".svg"};

struct IconDir {
  std::string name;  // relative to the theme folder
  int size = 0, minSize = 0, maxSize = 0, threshold = 2;
  enum { Fixed, Scalable, Threshold } type = Threshold;

  // How far this folder's icons are from the wanted size; 0 when they fit.
  int distance(int want) const {
    // With Threshold, size 48 and threshold 2, wanting 47 gives 0 and wanting 52 gives 2. With
    // Scalable from 16 to 256, wanting 300 gives 44.
    switch (type) {
      case Fixed: return std::abs(size - want);
      case Scalable:
        if (want < minSize) return minSize - want;
        if (want > maxSize) return want - maxSize;
        return 0;
      default:
        if (want < size - threshold) return size - threshold - want;
        if (want > size + threshold) return want - size - threshold;
        return 0;
    }
  }
};

struct Theme {
  std::vector<std::string> roots;  // every base folder holding this theme
  std::vector<IconDir> dirs;
};

// The user's folders come before the system's; fileIn keeps this order, so a user's copy of an
// icon hides the system one.
std::vector<std::string> iconBaseFolders() {
  std::vector<std::string> bases;
  bases.push_back(std::string(g_get_user_data_dir()) + "/icons");
  bases.push_back(std::string(g_get_home_dir()) + "/.icons");
  for (const char *const *d = g_get_system_data_dirs(); d && *d; ++d) bases.push_back(std::string(*d) + "/icons");
  return bases;
}

// Follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool isFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Theme loadTheme(const char *name) {
  Theme theme;
  bool indexed = false;
  for (const std::string &base : iconBaseFolders()) {
    std::string root = base + "/" + name;
    std::string index = root + "/index.theme";
    if (!isFile(index)) continue;
    theme.roots.push_back(root);
    // The first index that loads defines the folder list; later bases only add a root to search.
    // If an index fails to load, the next base's is tried.
    if (indexed) continue;
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_file(keys.get(), index.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    indexed = true;
    // Theme folder lists are separated by commas.
    g_key_file_set_list_separator(keys.get(), ',');
    gsize n = 0;
    std::unique_ptr<char *, decltype(&g_strfreev)> dirs(
        g_key_file_get_string_list(keys.get(), "Icon Theme", "Directories", &n, nullptr), g_strfreev);
    for (gsize i = 0; i < n; ++i) {
      const char *group = dirs.get()[i];
      if (!g_key_file_has_group(keys.get(), group)) continue;
      // A missing or malformed number yields the default instead of dropping the folder.
      auto integer = [&](const char *key, int def) {
        GError *err = nullptr;
        int v = g_key_file_get_integer(keys.get(), group, key, &err);
        if (err) {
          g_error_free(err);
          return def;
        }
        return v;
      };
      // Only folders drawn for scale 1 are kept.
      if (integer("Scale", 1) != 1) continue;
      IconDir d;
      d.name = group;
      d.size = integer("Size", 0);
      if (d.size <= 0) continue;
      d.minSize = integer("MinSize", d.size);
      d.maxSize = integer("MaxSize", d.size);
      d.threshold = integer("Threshold", 2);
      std::unique_ptr<char, decltype(&g_free)> type(g_key_file_get_string(keys.get(), group, "Type", nullptr), g_free);
      std::string t = type ? type.get() : "Threshold";
      // Any unknown type is treated as Threshold, as a missing one is.
      d.type = t == "Fixed" ? IconDir::Fixed : t == "Scalable" ? IconDir::Scalable : IconDir::Threshold;
      theme.dirs.push_back(std::move(d));
    }
  }
  return theme;
}

const Theme &theme(size_t i) {
  // Built in the order of kThemes, so an index into one is valid for the other.
  static const std::vector<Theme> themes = [] {
    std::vector<Theme> all;
    for (const char *name : kThemes) all.push_back(loadTheme(name));
    return all;
  }();
  return themes[i];
}

std::optional<std::string> fileIn(const Theme &t, const IconDir &dir, const std::string &name) {
  for (const std::string &root : t.roots)
    for (const char *ext : kExtensions) {
      std::string file = root + "/" + dir.name + "/" + name + ext;
      if (isFile(file)) return file;
    }
  return std::nullopt;
}

std::optional<std::string> lookupInTheme(const Theme &t, const std::string &name, int size) {
  std::optional<std::string> best;
  int bestDistance = INT_MAX, bestFit = INT_MAX;
  for (const IconDir &dir : t.dirs) {
    int distance = dir.distance(size);
    // Equal distance: the folder whose own size is nearest at or above the
    // wanted size (scaling down looks better than scaling up).
    int fit = dir.size >= size ? dir.size - size : (1 << 20) + size - dir.size;
    // Ranking comes before the disk check, so folders that cannot win cost no stat. Wanting 40
    // with Fixed folders of 48 and 32, both distances are 8, but the fits are 8 and 1048584, so 48
    // wins. On a full tie the earlier folder stays.
    if (distance > bestDistance || (distance == bestDistance && fit >= bestFit)) continue;
    if (auto file = fileIn(t, dir, name)) {
      best = std::move(file);
      bestDistance = distance;
      bestFit = fit;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> TRFindIcon(const std::vector<std::string> &names, int size) {
  for (const std::string &name : names) {
    // Symbolic icons are one-colour glyphs for buttons, not file icons.
    if (name.ends_with("-symbolic")) continue;
    // All themes are tried for one name before the next, so a specific icon in hicolor beats a
    // generic one in Adwaita.
    for (size_t i = 0; i < std::size(kThemes); ++i)
      if (auto file = lookupInTheme(theme(i), name, size)) return file;
  }
  return std::nullopt;
}

std::vector<std::string> TRIconNamesForPath(const std::string &path, bool isFolder) {
  std::vector<std::string> names;
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return names;
  std::string type;
  if (isFolder || S_ISDIR(st.st_mode)) {
    type = "inode/directory";
  } else {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
    std::unique_ptr<GFileInfo, decltype(&g_object_unref)> info(
        g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr,
                          nullptr),
        g_object_unref);
    if (info && g_file_info_get_content_type(info.get())) type = g_file_info_get_content_type(info.get());
  }
  if (type.empty()) type = "application/octet-stream";
  // Put first so that it is preferred to the names GIO gives for folders.
  if (type == "inode/directory") names.push_back("folder");
  std::unique_ptr<GIcon, decltype(&g_object_unref)> icon(g_content_type_get_icon(type.c_str()), g_object_unref);
  if (icon && G_IS_THEMED_ICON(icon.get()))
    for (const gchar *const *n = g_themed_icon_get_names(G_THEMED_ICON(icon.get())); n && *n; ++n) names.push_back(*n);
  std::unique_ptr<char, decltype(&g_free)> generic(g_content_type_get_generic_icon_name(type.c_str()), g_free);
  if (generic) names.push_back(generic.get());
  names.push_back("application-x-generic");
  return names;
}
