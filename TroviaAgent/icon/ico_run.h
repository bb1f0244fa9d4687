// Running a content thumbnailer contained. A thumbnailer parses outside
// files with code we do not control, so it runs only inside a bubblewrap
// sandbox: a read-only view of the system folders, the source file
// read-only, only its private output folder writable, no network, its own
// PID namespace (so nothing it starts outlives it) and resource limits.
// Where the sandbox cannot run (bwrap missing, or no namespaces allowed;
// probed once per process and logged once), no thumbnailer runs and the
// caller falls back to the file's icon.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Address space, CPU time and output file size allowed to a thumbnailer.
inline constexpr unsigned long long kTRThumbnailerAddressSpace = 2ull << 30;
inline constexpr unsigned long long kTRThumbnailerCpuSeconds = 5;
inline constexpr unsigned long long kTRThumbnailerFileSize = 256ull << 20;

// Runs `args` (args[0] a program path or a name found on PATH) with `input`
// readable and `folder` its working, temporary and only writable folder,
// for at most `limit`. True when it exited with status 0 in time.
bool TRRunThumbnailer(const std::vector<std::string> &args, const std::string &input, const std::string &folder,
                      std::chrono::milliseconds limit);
