// What the application and the media server agree on: the server's process
// name, its pid files and their keys, the ready notification, the private
// folder with the access key, and the server's own pages. The server's side
// of the same names is server/app/lib (pidfile.js, auth.js, run.js).
#pragma once

#include <optional>
#include <string>

#include "trovia/ini.h"

namespace trovia::server {

// The running server's executable file name: how a process lookup finds it.
inline constexpr char kProcessName[] = "TroviaServer";

// Pid files: <folder>/TroviaServer.<pid>, INI text with the keys below, in
// the shared folder (when the server could write there) and in the private
// folder of the user's data (always).
inline constexpr char kSharedPidPrefix[] = "/var/tmp/Trovia/TroviaServer.";
inline constexpr char kHttpPortKey[] = "httpPort";
inline constexpr char kLogFileKey[] = "logFile";
inline constexpr char kUserNameKey[] = "userName";

// Posted (as a distributed notification) once the server serves.
inline constexpr char kReadyNotification[] = "com.trovia.ready";

// Below the user's data folder (…/Trovia): the server's private folder,
// 0700, with its private pid files and the access key of its run.
inline constexpr char kPrivateFolder[] = "Server/private";
inline constexpr char kAccessKeyFile[] = "access-key";

// Paths of the server's own pages, by page number.
inline constexpr const char *kPages[] = {"/face/index.html", "/face/prefs.html", "/face/minfo.html",
                                         "/face/about.html"};

// What a pid file says. `complete` is false when a key is missing (a
// missing text key stays empty); `port` is the number the file gives (0
// when it gives none), which the reader checks against 1 to 65535.
struct PidInfo {
  int port = 0;
  std::optional<std::string> logFile;
  std::optional<std::string> userName;
  bool complete = false;
};

// The keys of a pid file's INI text, typed.
PidInfo ParsePidFile(const trovia::ini::Map &ini);

}  // namespace trovia::server
