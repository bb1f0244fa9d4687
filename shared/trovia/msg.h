// The message catalogue: translations of the few texts the desktop
// application shows by itself, keyed by their English text.
#pragma once

#include <functional>
#include <string>

namespace trovia::msg {

inline constexpr const char *kDefaultLanguage = "en";

// Loads "<prefix>_<language>.msg" from `folder` for the user's language,
// falling back to the default language. True when a file was read.
bool Load(const std::string &folder, const std::string &prefix);

// The translation of `text`, or `text` itself.
std::string Translate(const std::string &text);

// Where the catalogue's log lines go; standard error until set.
void SetLogSink(std::function<void(const std::string &line)> sink);

// The language whose file Load tries first (the user's language).
std::string PreferredLanguage();

}  // namespace trovia::msg
