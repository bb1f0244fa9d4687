// One request line of the media server to one reply line, as the agent
// speaks: {"name": "probe" | "cover", "args": {...}} in, {"res": ...} or
// {"err": "..."} out.
//
// args: "path" (UTF-8), or "pathHex" (the name's bytes in hexadecimal,
// for a name that is not UTF-8); the identity the server saw: "dev",
// "ino", "size", "mtime" (milliseconds, as Node gives them); for "cover"
// and "frame", "out": an absolute path, which must not exist, for the
// picture; for "frame", "side": the thumbnail's side (see probe_frame.h),
// answered with the JPEG's "width", "height" and the frame's "time".
//
// The file is opened without following a link in its last component and
// only when it is a regular file, its identity is compared with the one
// asked about, and it is read in a fenced copy of this process (a
// processor-time and address-space allowance): a hostile file costs one
// copy, never the program.
#pragma once

#include <string>

#include "core/tr_value.h"
#include "probe_facts.h"

struct ProbeLimits {
  long long cpuMillis = 2000;
  // A video's still: a seek and a decode, a few times over.
  long long frameCpuMillis = 5000;
  size_t extraBytes = size_t{1} << 30;
  ProbeBudget budget;
};

std::string ProbeReply(const std::string &line, const ProbeLimits &limits = {});

// The request line (without its newline) for `name` of the file at `path`
// as it is now, with `extra` arguments merged in: what the server sends,
// for the programs that drive a probe themselves (tests, benchmarks).
std::string ProbeRequestOf(const std::string &name, const std::string &path, const TRValue &extra = TRValue::object());

// The agent's text for a request it has no command for.
inline constexpr const char *kProbeNotFound = "Command not found";
