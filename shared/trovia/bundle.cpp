/*
 * Works out the application bundle from an executable's path, builds paths inside it and reads
 * values from its Info.ini. The path functions are plain string work and do not check that
 * anything exists. ReadInfo parses the file anew on each call, and InfoValue goes through it, so a
 * caller that wants several values should keep one map and use ValueOf or VersionOf on it.
 */
#include "trovia/bundle.h"

#include <unistd.h>

#include <climits>

namespace trovia::bundle {

namespace {

std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

// For /opt/app/Contents/Executables/agent the folder is /opt/app/Contents/Executables and the
// result /opt/app. The suffix starts with a slash, so a folder like MyContents/Executables does
// not match.
std::string BundleOfExecutable(std::string_view executable) {
  std::string_view folder = parentOf(executable);
  constexpr std::string_view kExecutables = "/Contents/Executables";
  if (!folder.ends_with(kExecutables)) return {};
  std::string_view bundle = folder.substr(0, folder.size() - kExecutables.size());
  if (bundle.empty()) return {};
  return std::string(bundle);
}

std::string RunningBundlePath() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the length travels with the buffer in the view below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // A full buffer may be a cut path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return BundleOfExecutable(std::string_view(path, static_cast<size_t>(n)));
}

std::string InfoPath(std::string_view bundle) {
  std::string path(bundle);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "Contents/Info.ini";
}

std::string ExecutablePath(std::string_view bundle, std::string_view program) {
  return std::string(bundle) + "/Contents/Executables/" + std::string(program);
}

std::string ResourcePath(std::string_view bundle, std::string_view relative) {
  return std::string(bundle) + "/Contents/Resources/" + std::string(relative);
}

std::optional<trovia::ini::Map> ReadInfo(std::string_view bundle, Error *error) {
  // An empty path would name a file relative to the working folder.
  if (bundle.empty()) {
    SetError(error, "No bundle to read Info.ini from");
    return std::nullopt;
  }
  return trovia::ini::ParseFile(InfoPath(bundle), trovia::ini::kUTF8, error);
}

std::string InfoValue(std::string_view bundle, std::string_view key) {
  std::optional<trovia::ini::Map> info = ReadInfo(bundle);
  if (!info) return {};
  auto it = info->find(std::string(key));
  return it == info->end() ? std::string() : it->second;
}

std::string ValueOf(const trovia::ini::Map &info, std::string_view key) {
  auto it = info.find(std::string(key));
  if (it == info.end()) return {};
  const std::string &value = it->second;
  // With a tab, 1.2 and a space, first is 1 and the last kept index is 3, so 3 - 1 + 1 = 3
  // characters are copied.
  size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::string VersionOf(const trovia::ini::Map &info) {
  // A blank kVersion counts as missing, since ValueOf returns empty for both.
  std::string version = ValueOf(info, kVersion);
  return version.empty() ? ValueOf(info, kShortVersion) : version;
}

}  // namespace trovia::bundle
