// Starting the application at login: a desktop entry in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by
// default) that runs this program with --hidden.
#pragma once

#include <QString>

#include "core/TRError.h"

namespace TRAutostart {

inline constexpr const char *kEntryName = "com.trovia.Trovia.desktop";

// Where the entry lives for this user.
QString entryPath();
// Whether the entry exists and is not switched off by the desktop's
// Hidden=true or X-GNOME-Autostart-enabled=false.
bool enabled();
// Writes the entry for `program` (written whole, never half) or removes it.
// False with `error` set when the folder or the file cannot be written.
bool setEnabled(bool on, const QString &program, trovia::Error *error = nullptr);
// The entry's text for `program`.
QString entryText(const QString &program);
// Quotes a program path for a desktop entry's Exec key.
QString quoteExec(const QString &program);

}  // namespace TRAutostart
