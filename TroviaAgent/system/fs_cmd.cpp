#include "system/fs_cmd.h"

#include <glib.h>

#include <memory>

#include "core/tr_id.h"
#include "trovia/glib_ptr.h"

namespace {

// Every user can read, and an installer can make a folder for the server
// in, this system-wide folder for data that services of this computer serve
// (the file-system hierarchy's /srv). It is the same for every account,
// unlike the per-user Public folder.
constexpr const char kSharedPublic[] = "/srv";
constexpr const char kSystemData[] = "/usr/local/share";
constexpr const char kSystemCache[] = "/var/cache";
constexpr const char kSystemLogs[] = "/var/log";
// Application bundles are installed here.
constexpr const char kApplications[] = "/opt";

std::optional<std::string> nonEmpty(const char *path) {
  if (!path || !*path) return std::nullopt;
  return std::string(path);
}

// The user's folder of a media kind from the XDG user-dirs configuration.
// A folder set to the home folder itself is how a user turns it off.
std::optional<std::string> userMediaFolder(GUserDirectory which) {
  const char *path = g_get_user_special_dir(which);
  if (!path || !*path) return std::nullopt;
  if (std::string_view(path) == g_get_home_dir()) return std::nullopt;
  return std::string(path);
}

TRValue pathOrNull(int kind) {
  auto p = fs_special(kind);
  return p ? TRValue(*p) : TRValue();
}

}  // namespace

std::optional<std::string> fs_special(int kind) {
  switch (kind) {
    case 0: return nonEmpty(g_get_user_data_dir());
    case 1: return kSystemData;
    case 2: return nonEmpty(g_get_user_cache_dir());
    case 3: return kSystemCache;
    case 4: return userMediaFolder(G_USER_DIRECTORY_PICTURES);
    case 5: return userMediaFolder(G_USER_DIRECTORY_MUSIC);
    case 6: return userMediaFolder(G_USER_DIRECTORY_VIDEOS);
    case 10: return kSharedPublic;
    case 11: return kApplications;
    // Logs are user state (XDG_STATE_HOME) on Linux.
    case 12: return nonEmpty(g_get_user_state_dir());
    case 13: return kSystemLogs;
    case 14: return nonEmpty(g_get_tmp_dir());
    default: return std::nullopt;
  }
}

namespace {

// A folders list of one entry (path and display name), empty without a path.
TRValue folderList(const std::optional<std::string> &path) {
  TRValue list = TRValue::array();
  if (!path) return list;
  trovia::GCharPtr display(g_filename_display_basename(path->c_str()));
  TRValue entry = TRCreateDictionary(2);
  entry.set(id_path, *path);
  entry.set(id_name, display.get());
  list.append(std::move(entry));
  return list;
}

}  // namespace

TRValue getMediaFolders(int kind) { return folderList(fs_special(kind)); }

TRResult cmd_folders(const char *, const TRValue &) {
  TRValue folders = TRCreateDictionary(16);
  folders.set(id_appData, TRValue::Array{pathOrNull(0), pathOrNull(1)});
  folders.set(id_cache, TRValue::Array{pathOrNull(2), pathOrNull(3)});
  folders.set(id_logs, TRValue::Array{pathOrNull(12), pathOrNull(13)});
  folders.set(id_sharedPublic, pathOrNull(10));
  folders.set(id_applications, pathOrNull(11));
  folders.set(id_temp, pathOrNull(14));
  folders.set(id_image, getMediaFolders(4));
  folders.set(id_audio, getMediaFolders(5));
  folders.set(id_video, getMediaFolders(6));
  // The documents folder, which a library may hold for its PDF documents.
  folders.set(id_document, folderList(userMediaFolder(G_USER_DIRECTORY_DOCUMENTS)));
  return folders;
}
