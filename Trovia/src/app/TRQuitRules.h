// Whether the media server goes down with the application: the user's
// answer to the quit question, or the choice they asked to remember.
#pragma once

#include <optional>

// Preferences.
inline constexpr const char *QUIT_QUIET_PREF = "QuitQuiet";
inline constexpr const char *QUIT_MODE_PREF = "QuitMode";

enum class TRServerAtQuit { Stop, Keep, Cancel };

// The remembered choice (Stop or Keep); none when the question is asked.
std::optional<TRServerAtQuit> TRSavedServerAtQuit();
// Asks whether the server keeps running, and remembers the answer when the
// user ticks the box. Cancel when the question is dismissed.
TRServerAtQuit TRAskServerAtQuit();
