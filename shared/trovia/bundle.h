// The application bundle: one folder that holds every program of Trovia
// and what they share, laid out as
//   <bundle>/Contents/Info.ini           facts about the bundle (see below)
//   <bundle>/Contents/Executables/<program>
//   <bundle>/Contents/Resources/...
// Info.ini is read with trovia::ini: one `key=value` a line, blanks around
// keys and values ignored, lines without '=' (such as "[Bundle]") skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "trovia/ini.h"

namespace trovia::bundle {

// Keys of Info.ini.
inline constexpr char kIdentifier[] = "CFBundleIdentifier";    // reverse-DNS name of the application
inline constexpr char kName[] = "CFBundleName";                // short name
inline constexpr char kDisplayName[] = "CFBundleDisplayName";  // name shown to users
inline constexpr char kShortVersion[] = "CFBundleShortVersionString";
inline constexpr char kVersion[] = "CFBundleVersion";

// The bundle holding the executable at `executable` (an absolute path):
// its folder three levels up, when the executable lies directly in a
// Contents/Executables folder; empty otherwise.
std::string BundleOfExecutable(std::string_view executable);

// The bundle of the running program (found from /proc/self/exe); empty when
// the program does not run from a bundle.
std::string RunningBundlePath();

// <bundle>/Contents/Info.ini.
std::string InfoPath(std::string_view bundle);
// <bundle>/Contents/Executables/<program>.
std::string ExecutablePath(std::string_view bundle, std::string_view program);
// <bundle>/Contents/Resources/<relative>.
std::string ResourcePath(std::string_view bundle, std::string_view relative);

// Every key of the bundle's Info.ini. No value, and `error` filled, when
// `bundle` is empty, or the file cannot be read or is not UTF-8 text.
std::optional<trovia::ini::Map> ReadInfo(std::string_view bundle, Error *error = nullptr);

// One value of the bundle's Info.ini; empty when the key is missing or the
// file cannot be read.
std::string InfoValue(std::string_view bundle, std::string_view key);

// One value of an Info.ini already read, without blanks around it; empty
// when the key is missing.
std::string ValueOf(const trovia::ini::Map &info, std::string_view key);
// The version that updates compare: kVersion, else kShortVersion.
std::string VersionOf(const trovia::ini::Map &info);

}  // namespace trovia::bundle
