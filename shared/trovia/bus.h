// Connections to the D-Bus session and system buses, and calls on them, that
// can never hold their caller. A bus that accepts the socket but never
// answers, or a peer that never replies, costs at most kTimeLimitMs per step
// (connecting, one call, one flush); every step can also be cancelled.
//
// All failures are reported one way: a false or null result and a sentence
// in `error` (when given) that says which bus and why.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <string>

#include "trovia/glib_ptr.h"

namespace trovia::bus {

enum class BusType { Session, System };

// The longest any single step may take.
inline constexpr int kTimeLimitMs = 3000;

// Closes the connection, then drops the reference.
struct ConnectionCloser {
  void operator()(GDBusConnection *connection) const;
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

// A private connection to the bus at the address the environment names
// (DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS, else the standard
// place). Authentication and the bus's greeting complete within
// kTimeLimitMs or the attempt is abandoned. Losing the bus later never ends
// the process (the process-wide connection of g_bus_get would raise
// SIGTERM). On failure returns null and fills `error` with
// "No session bus: <reason>" or "No system bus: <reason>".
//
// Waiting runs a private GLib main context, so the caller's own event loop
// (the Qt loop in the application) is not re-entered.
Connection Connect(BusType type, std::string *error, GCancellable *cancel = nullptr);

// One connection per bus for the life of the process, made by Connect on
// first use and made again once it has been lost: for callers that talk to
// the bus often (notifications). Returns a new reference, or null with
// `error` filled as for Connect.
GObjectPtr<GDBusConnection> Shared(BusType type, std::string *error);

// A method to call.
struct Method {
  const char *destination;  // bus name
  const char *path;
  const char *interface;
  const char *member;
};

// Calls `method` with `parameters` (a tuple; a floating reference is sunk;
// null for none) and waits at most kTimeLimitMs for the reply, which must
// be of `replyType` when one is given. File descriptors that come with the
// reply go to `fds` when given. Returns null and fills `error` with the
// reason (a remote error's own text) on failure, timeout or cancellation.
GVariantPtr Call(GDBusConnection *connection, const Method &method, GVariant *parameters,
                 const GVariantType *replyType, std::string *error, GCancellable *cancel = nullptr,
                 GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE, GObjectPtr<GUnixFDList> *fds = nullptr);

// Writes out everything queued on the connection (signals included), waiting
// at most kTimeLimitMs. A signal that is not flushed is lost when the
// process exits right after emitting it.
bool Flush(GDBusConnection *connection, std::string *error, GCancellable *cancel = nullptr);

}  // namespace trovia::bus
