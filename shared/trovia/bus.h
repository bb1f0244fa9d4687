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

#include <functional>
#include <memory>
#include <string>

#include "trovia/error.h"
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
Connection Connect(BusType type, Error *error, GCancellable *cancel = nullptr);

// Connect without waiting: `done` runs from the thread-default main context
// of the caller (the Qt event loop in the application) with the connection,
// or with null and the same sentence as Connect gives, within kTimeLimitMs.
using ConnectHandler = std::function<void(Connection connection, const std::string &error)>;
void ConnectAsync(BusType type, ConnectHandler done);

// One connection per bus for the life of the process, made by Connect on
// first use and made again once it has been lost: for callers that talk to
// the bus often (notifications, the desktop's services). After a failed
// attempt the bus counts as absent for kRetryAfterMs, so that a bus that
// never answers costs one time limit, not one per caller. Returns a new
// reference, or null with `error` filled as for Connect.
inline constexpr int kRetryAfterMs = 60000;
GObjectPtr<GDBusConnection> Shared(BusType type, Error *error);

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
                 const GVariantType *replyType, Error *error, GCancellable *cancel = nullptr,
                 GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE, GObjectPtr<GUnixFDList> *fds = nullptr);

// Calls `method` without waiting; `done` runs from the thread-default main
// context of the caller with the reply (null on failure) and the reason of
// a failure. The call is abandoned after kTimeLimitMs.
using ReplyHandler = std::function<void(GVariant *reply, const std::string &error)>;
void CallAsync(GDBusConnection *connection, const Method &method, GVariant *parameters,
               const GVariantType *replyType, ReplyHandler done, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE);

// A signal to listen for; a null field matches anything.
struct Signal {
  const char *sender;
  const char *path;
  const char *interface;
  const char *member;
  const char *arg0 = nullptr;
};

// A subscription to a signal, ended when the object goes. The handler runs
// from the thread-default main context of the subscribing thread with the
// signal's parameters.
class Subscription {
 public:
  using Handler = std::function<void(GVariant *parameters)>;
  Subscription(GDBusConnection *connection, const Signal &signal, Handler handler);
  ~Subscription();
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;

 private:
  static void onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                       GVariant *parameters, gpointer self);

  GObjectPtr<GDBusConnection> connection_;
  Handler handler_;
  guint id_ = 0;
};

// What RequestName gives.
enum class NameOwner { Owner, Taken, Failed };
// Asks the bus for the well-known `name`, without queueing: a second owner
// learns at once that the name is taken. Failed fills `error`.
NameOwner RequestName(GDBusConnection *connection, const char *name, Error *error);

// An object offered on the bus at one path with one interface, until the
// object goes. Method calls come to `handler` with the invocation, which
// the handler answers (g_dbus_method_invocation_return_*).
class ExportedObject {
 public:
  using Handler = std::function<void(const char *method, GVariant *parameters, GDBusMethodInvocation *invocation)>;
  ~ExportedObject();
  ExportedObject(const ExportedObject &) = delete;
  ExportedObject &operator=(const ExportedObject &) = delete;

  // `introspection` is the XML of a node with the one interface. Null with
  // `error` filled when the object cannot go up.
  static std::unique_ptr<ExportedObject> Export(GDBusConnection *connection, const char *path,
                                                const char *introspection, Handler handler, Error *error);

 private:
  ExportedObject(GDBusConnection *connection, Handler handler);
  static void onMethodCall(GDBusConnection *, const char *, const char *, const char *, const char *method,
                           GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self);

  GObjectPtr<GDBusConnection> connection_;
  Handler handler_;
  guint id_ = 0;
};

// Writes out everything queued on the connection (signals included), waiting
// at most kTimeLimitMs. A signal that is not flushed is lost when the
// process exits right after emitting it.
bool Flush(GDBusConnection *connection, Error *error, GCancellable *cancel = nullptr);

}  // namespace trovia::bus
