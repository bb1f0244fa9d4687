// Kept for includes outside the agent that still name the old flat
// folder; the header now lives in core/.
#pragma once

#include "core/tr_json.h"
