// What the application and the media server agree on, written once: where
// the server lies in the bundle, its process name, its pid files and their
// keys, the ready notification and the bus names it goes out on, the
// private folder with the access key, the header that carries the key, the
// browser link, and the server's own pages. The server's side of the same
// names is server/app/lib/contract.js; `Trovia -contract` and
// `TroviaServer run.js -contract` print the two, and a test holds them
// together.
#pragma once

#include <optional>
#include <string>

#include "trovia/ini.h"

namespace trovia::server {

// The server in the bundle: its executable, and its script below a search
// path (the bundle's Resources folder).
inline constexpr char kExecutable[] = "Contents/Executables/TroviaServer";
inline constexpr char kScript[] = "app/run.js";

// The running server's executable file name: how a process lookup finds it.
inline constexpr char kProcessName[] = "TroviaServer";

// Pid files: <folder>/TroviaServer.<pid>, INI text with the keys below, in
// the shared folder (when the server could write there) and in the private
// folder of the user's data (always).
inline constexpr char kSharedPidPrefix[] = "/var/tmp/Trovia/TroviaServer.";
inline constexpr char kHttpPortKey[] = "httpPort";
inline constexpr char kLogFileKey[] = "logFile";
inline constexpr char kUserNameKey[] = "userName";

// Posted (as a distributed notification, trovia/notify.h) once the server
// serves.
inline constexpr char kReadyNotification[] = "com.trovia.ready";

// Below the user's data folder: the application's folder, whose Server
// folder is the server's data folder.
inline constexpr char kDataFolder[] = "Trovia";

// Below the user's data folder (…/Trovia): the server's private folder,
// 0700, with its private pid files and the access key of its run.
inline constexpr char kPrivateFolder[] = "Server/private";
inline constexpr char kAccessKeyFile[] = "access-key";

// Every request of the application to the server carries the access key
// in this header.
inline constexpr char kKeyHeader[] = "X-Trovia-Key";
// Asked (POST) for a one-time link that lets a plain browser in.
inline constexpr char kBrowserLinkPath[] = "/api/browser-link";

// The server's own pages, by name.
enum class Page { Library, Preferences, Info, About };
inline constexpr const char *kPages[] = {"/face/index.html", "/face/prefs.html", "/face/minfo.html",
                                         "/face/about.html"};
inline constexpr const char *kPageNames[] = {"library", "preferences", "info", "about"};
constexpr const char *PagePath(Page page) { return kPages[static_cast<int>(page)]; }

// This side of the contract as one line of JSON, for `Trovia -contract`.
std::string ContractJson();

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
