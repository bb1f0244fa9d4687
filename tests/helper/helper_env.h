// What the helper daemon's tests stand on, all from the shared test
// support: child processes whose log lines can be awaited one by one, a
// private system-like bus, another account, environment changes and file
// checks; and what more than one of its files builds.
#pragma once

#include <string>

#include "support/accounts.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/files.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace trovia::test {

// A JSON object nested `levels` deep: {"k":{"k":...1...}}.
std::string NestedJson(int levels);

}  // namespace trovia::test
