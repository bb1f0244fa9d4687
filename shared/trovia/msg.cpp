/*
 * Finds one message file, keeps its entries in a process-wide map and answers lookups from that
 * map. Load chooses the file by the user's language and replaces the map; Translate only reads it
 * and hands the text back unchanged while nothing is loaded.
 */
#include "trovia/msg.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "trovia/ini.h"
#include "trovia/langid.h"

namespace {

std::optional<trovia::ini::Map> _msg;
std::function<void(const std::string &)> logSink;

void logLine(const std::string &line) {
  if (logSink)
    logSink(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool reachable(const std::filesystem::path &file) {
  // The error_code overload does not throw; a path that cannot be examined simply counts as
  // absent.
  std::error_code ec;
  return std::filesystem::exists(file, ec);
}

}  // namespace

namespace trovia::msg {

std::string PreferredLanguage() {
  std::string lang = UserLanguageId();
  return lang.empty() ? kDefaultLanguage : lang;
}

bool Load(const std::string &folder, const std::string &prefix) {
  std::string lang = PreferredLanguage();
  auto fileFor = [&](const std::string &language) {
    return std::filesystem::path(folder) / (prefix + "_" + language + ".msg");
  };
  std::filesystem::path file = fileFor(lang);
  if (!reachable(file)) {
    logLine("No message file for preffered language: " + lang);
    file = fileFor(kDefaultLanguage);
    if (!reachable(file)) return false;
  }
  Error error;
  // A failed parse empties the map even after an earlier successful Load, while a missing file
  // returns above without touching it.
  _msg = ini::ParseFile(file.string(), ini::kUTF8, &error);
  if (!_msg) {
    logLine("Error parsing message file: " + error.description);
    return false;
  }
  return true;
}

std::string Translate(const std::string &text) {
  if (_msg) {
    auto it = _msg->find(text);
    if (it != _msg->end()) return it->second;
  }
  return text;
}

void SetLogSink(std::function<void(const std::string &line)> sink) { logSink = std::move(sink); }

}  // namespace trovia::msg
