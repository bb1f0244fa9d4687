// The application's one table of script commands, at the top beside the
// composition root (TRApp), which hands it to the script bridge with the
// context its handlers are given.
#pragma once

#include <span>

#include "cmd/TRCmd.h"

// Every command, by the name pages call it with.
std::span<const TRCmd> TRAppCommandTable();
