// Kept for includes outside the agent that still name the old flat
// folder; the header now lives in helper/.
#pragma once

#include "helper/helper_cmd.h"
