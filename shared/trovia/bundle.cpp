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

std::optional<TRIniMap> ReadInfo(std::string_view bundle, std::string *error) {
  // An empty path would name a file relative to the working folder.
  if (bundle.empty()) {
    if (error) *error = "No bundle to read Info.ini from";
    return std::nullopt;
  }
  return TRIniFile::parseIniFile(InfoPath(bundle), TRIniFile::UTF8, error);
}

std::string InfoValue(std::string_view bundle, std::string_view key) {
  std::optional<TRIniMap> info = ReadInfo(bundle);
  if (!info) return {};
  auto it = info->find(std::string(key));
  return it == info->end() ? std::string() : it->second;
}

}  // namespace trovia::bundle
