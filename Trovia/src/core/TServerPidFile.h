// Reading the media server's pid file. Only a server of the application's
// own account counts: its process must run as the application's effective
// user and the file must belong to that user too, so that another account's
// server or a file planted by another account never feeds this application.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "trovia/TRIniFile.h"

// Reads the pid file at `path`, written by process `pid`. No value, and
// `error` filled, when the file cannot be read or is not to be trusted.
std::optional<TRIniMap> TRReadServerPidFile(const std::string &path, pid_t pid, std::string *error);
