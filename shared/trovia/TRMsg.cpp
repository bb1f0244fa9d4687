/*
 * Keeps one process-wide map of message texts, filled from a language-specific file and consulted
 * at each lookup. Until a load succeeds, lookups hand back their own argument.
 */
#include "trovia/TRMsg.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "trovia/TRIniFile.h"
#include "trovia/langid.h"

namespace {

std::optional<TRIniMap> _msg;
std::function<void(const std::string &)> logSink;

void logLine(const std::string &line) {
  if (logSink)
    logSink(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

bool reachable(const std::filesystem::path &file) {
  std::error_code ec;
  // The error_code overload makes a failed check count as a missing file instead of throwing.
  return std::filesystem::exists(file, ec);
}

}  // namespace

std::string TRMsgPreferredLanguage() {
  std::string lang = trovia::UserLanguageId();
  return lang.empty() ? DEF_LANG : lang;
}

bool TRMsgLoad(const std::string &folder, const std::string &prefix) {
  std::string lang = TRMsgPreferredLanguage();
  auto fileFor = [&](const std::string &language) {
    // Prefix "app" and language "xx" give app_xx.msg inside the folder.
    return std::filesystem::path(folder) / (prefix + "_" + language + ".msg");
  };
  std::filesystem::path file = fileFor(lang);
  if (!reachable(file)) {
    logLine("No message file for preffered language: " + lang);
    file = fileFor(DEF_LANG);
    if (!reachable(file)) return false;
  }
  std::string error;
  // A failed parse also drops the map loaded earlier, whereas the return above for missing files
  // keeps it.
  _msg = TRIniFile::parseIniFile(file.string(), TRIniFile::UTF8, &error);
  if (!_msg) {
    logLine("Error parsing message file: " + error);
    return false;
  }
  return true;
}

std::string trm(const std::string &text) {
  if (_msg) {
    auto it = _msg->find(text);
    if (it != _msg->end()) return it->second;
  }
  return text;
}

// An empty function brings back output to stderr.
void TRMsgSetLogSink(std::function<void(const std::string &line)> sink) { logSink = std::move(sink); }
