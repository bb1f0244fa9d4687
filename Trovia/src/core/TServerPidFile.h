// Reading the media server's pid file. Only a server of the application's
// own account counts: its process must run as the application's effective
// user and the file must belong to that user too, so that another account's
// server or a file planted by another account never feeds this application.
// The folder must keep others from renaming the user's files: the user's
// own, closed to others' writes, or sticky and the user's or root's (as the
// shared /var/tmp/Trovia is). Folder and file are checked on what was
// opened, never followed through a link.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "trovia/ini.h"
#include "trovia/error.h"

// Reads the pid file at `path`, written by process `pid`. No value, and
// `error` filled, when the file cannot be read or is not to be trusted.
std::optional<trovia::ini::Map> TRReadServerPidFile(const std::string &path, pid_t pid, trovia::Error *error);
