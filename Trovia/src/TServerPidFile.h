// Reading the media server's pid file, trusting only servers that run as an
// expected account: the user of the application, root, or the run user the
// helper daemon recorded; and only a pid file owned by the server's account.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "trovia/TRIniFile.h"

// The effective user of a process; no value when it cannot be read.
std::optional<uid_t> TRProcessOwner(pid_t pid);

// The run user recorded by the helper daemon (a root-owned INI file with
// "userName"); no value when none is recorded.
std::optional<uid_t> TRHelperRunUser(const std::string &recordPath);

// Reads the pid file at `path`, written by process `pid`. No value, and
// `error` filled, when the file cannot be read or is not to be trusted.
std::optional<TRIniMap> TRReadServerPidFile(const std::string &path, pid_t pid, const std::string &runUserRecord,
                                            std::string *error);
