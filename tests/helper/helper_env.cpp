// The helper suite's fixtures are in the shared test support library
// (tests/support); this file stays only for test programs that still list it
// among their sources.
#include "helper_env.h"
