// The `helper` command: relays a command to the privileged helper daemon.
#pragma once

#include <gio/gio.h>

#include <string>

#include "core/tr_cmd.h"
#include "core/tr_value.h"

// Converts the agent's JSON value to a GVariant for D-Bus: strings stay
// strings (s), booleans are b, integers x (t above the int64 range),
// doubles d, arrays av, dictionaries a{sv}, and null, which D-Bus cannot
// carry, an empty av. Returns null (a new, non-floating reference otherwise)
// and fills `error` for a string D-Bus cannot carry (one holding a NUL
// character) or nesting deeper than the bus allows.
GVariant *TRValueToVariant(const TRValue &value, trovia::Error *error);

// The `helper` command: passes the named command and the request's
// arguments to the helper daemon.
TRResult cmd_helper(const char *name, const TRValue &args);
