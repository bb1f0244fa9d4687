// The relaunch after an update, run as a process of its own while the old
// application ends.
//
// It waits for the old application's process to end. For a bundle in a
// user's folder it then swaps the unpacked update with the bundle in one
// atomic step, starts the new version and keeps the old one beside it until
// the new version reports that its main window is up: a byte on the pipe
// named by TROVIA_UPDATE_READY_FD. If the new version ends without that
// byte, the two folders are swapped back and the old version is started
// again, told so through TROVIA_UPDATE_RESULT. An installed package is only
// started again.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "trovia/error.h"

namespace trovia::update {

// Environment of the started application.
inline constexpr const char *kReadyFdEnv = "TROVIA_UPDATE_READY_FD";
inline constexpr const char *kResultEnv = "TROVIA_UPDATE_RESULT";
inline constexpr const char *kPageEnv = "TROVIA_RELAUNCH_PAGE";
// Results: the new version could not be put in place, or it failed to start.
inline constexpr const char *kResultNotInstalled = "not-installed";
inline constexpr const char *kResultRolledBack = "rolled-back";

struct RelaunchPlan {
  pid_t waitPid = 0;         // the old application
  std::string bundle;        // the bundle's folder
  std::string staged;        // the unpacked update beside it; empty for a package
  std::string page;          // the page to show again, relative to the server
  std::vector<std::string> arguments;  // passed on to the application
};

// Carries out the plan; the exit status of the relaunch process.
int relaunch(const RelaunchPlan &plan);

// Exchanges two folders of the same file system in one step.
bool exchangeFolders(const std::string &a, const std::string &b, trovia::Error *error);

// Removes a folder and everything in it without following links.
bool removeTree(const std::string &path);

}  // namespace trovia::update
