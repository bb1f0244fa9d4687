// What the helper daemon's tests stand on, all from the shared test
// support: child processes whose log lines can be awaited one by one, a
// private system-like bus, another account, environment changes and file
// checks.
#pragma once

#include "support/accounts.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/files.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/wait.h"
