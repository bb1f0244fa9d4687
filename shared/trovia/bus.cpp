/*
 * Wraps GDBus for connecting, calling methods, listening to signals, owning a name and exporting
 * an object, with time limits on connecting, calling and flushing. Connect and Flush turn an
 * asynchronous GIO step into a blocking one through LimitedWait, while ConnectAsync and CallAsync
 * report to a handler instead. Shared keeps one connection per bus type on top of Connect, behind
 * a lock. Subscription and ExportedObject register with their own address as callback data and
 * undo that in their destructors, so each must stay alive and in place while it is registered.
 */
#include "trovia/bus.h"

#include <chrono>
#include <mutex>

namespace trovia::bus {

namespace {

const char *busName(BusType type) { return type == BusType::Session ? "session" : "system"; }

// Runs one asynchronous GIO step on a private main context until it calls
// back. The step's cancellable fires when kTimeLimitMs pass or when the
// caller's cancellable fires, so the step always ends.
class LimitedWait {
 public:
  explicit LimitedWait(GCancellable *outer)
      : context_(g_main_context_new()), cancel_(g_cancellable_new()), outer_(outer) {
    // GIO delivers a step's callback to the context that is thread-default when the step starts.
    // The push must therefore come before the step, or until() would iterate a context that never
    // receives the callback. Construction, the step and destruction belong on one thread, because
    // the pop has to match this push.
    g_main_context_push_thread_default(context_.get());
    timer_.reset(g_timeout_source_new(kTimeLimitMs));
    g_source_set_callback(timer_.get(), &LimitedWait::onTimeLimit, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
    // Runs at once when `outer` is already cancelled.
    if (outer_) link_ = g_cancellable_connect(outer_, G_CALLBACK(&LimitedWait::onOuterCancel), cancel_.get(), nullptr);
  }
  ~LimitedWait() {
    // Comes first because g_cancellable_disconnect waits for a handler still running in another
    // thread, which may be using cancel_. When `outer` was already cancelled at connect time,
    // link_ is 0 and this does nothing.
    if (outer_) g_cancellable_disconnect(outer_, link_);
    g_source_destroy(timer_.get());
    g_main_context_pop_thread_default(context_.get());
  }
  LimitedWait(const LimitedWait &) = delete;
  LimitedWait &operator=(const LimitedWait &) = delete;

  GCancellable *cancellable() const { return cancel_.get(); }
  bool timedOut() const { return timedOut_; }
  // Iterates the private context until `done` is set by the step's callback.
  void until(const bool &done) {
    while (!done) g_main_context_iteration(context_.get(), TRUE);
  }
  // The reason for a failed step: the time limit, or the step's own error.
  std::string reason(const GError *error) const {
    // The time limit is tested first because the step then fails with a mere cancellation error,
    // which would hide the cause. The division drops fractions: a limit of 2500 ms would read as 2
    // seconds.
    if (timedOut_) return "no answer within " + std::to_string(kTimeLimitMs / 1000) + " seconds";
    return GErrorText(error);
  }

 private:
  static gboolean onTimeLimit(gpointer self) {
    auto *wait = static_cast<LimitedWait *>(self);
    wait->timedOut_ = true;
    g_cancellable_cancel(wait->cancel_.get());
    return G_SOURCE_REMOVE;
  }
  static void onOuterCancel(GCancellable *, gpointer inner) { g_cancellable_cancel(G_CANCELLABLE(inner)); }

  GMainContextPtr context_;
  GObjectPtr<GCancellable> cancel_;
  GSourcePtr timer_;
  // Borrowed without a reference, so the caller's cancellable must outlive this object.
  GCancellable *outer_;
  gulong link_ = 0;
  bool timedOut_ = false;
};

}  // namespace

void ConnectionCloser::operator()(GDBusConnection *connection) const {
  // Only the local end is closed, which never waits for the bus; closing a
  // connection the bus already dropped is harmless.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  // Adopts the reference passed in and drops it on return, after the close.
  GObjectPtr<GDBusConnection> last(connection);
}

// Blocks until the connection is made, the limit passes or `cancel` fires. The result is a private
// connection, not the one GIO shares within the process, so closing it disturbs nobody else.
Connection Connect(BusType type, Error *error, GCancellable *cancel) {
  auto fail = [&](const std::string &reason) {
    SetError(error, std::string("No ") + busName(type) + " bus: " + reason);
    return Connection();
  };
  GError *raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(type == BusType::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM,
                                                   cancel, &raw));
  GErrorPtr addressError(raw);
  if (!address) return fail(GErrorText(addressError.get()));

  // Filled by the callback through a pointer to this stack object. That holds only because
  // wait.until() does not return before the callback has run, even after a timeout or
  // cancellation.
  struct Pending {
    GDBusConnection *connection = nullptr;
    GError *error = nullptr;
    bool done = false;
  } pending;
  {
    LimitedWait wait(cancel);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(
        address.get(), flags, nullptr, wait.cancellable(),
        [](GObject *, GAsyncResult *result, gpointer data) {
          auto *p = static_cast<Pending *>(data);
          p->connection = g_dbus_connection_new_for_address_finish(result, &p->error);
          p->done = true;
        },
        &pending);
    wait.until(pending.done);
    GErrorPtr connectError(pending.error);
    if (!pending.connection) return fail(wait.reason(connectError.get()));
  }
  return Connection(pending.connection);
}

// If the bus address cannot be found, `done` runs before this function returns, so callers must be
// ready for that. Otherwise it runs once from the connect callback, with either a connection and
// an empty reason or no connection and a reason. The timer sits in the default main context and
// fires only while that context is iterated.
void ConnectAsync(BusType type, ConnectHandler done) {
  // Lives until the step calls back; the timer cancels a step that hangs.
  struct Pending {
    BusType type;
    ConnectHandler done;
    GObjectPtr<GCancellable> cancel{g_cancellable_new()};
    guint timer = 0;
    bool timedOut = false;
  };
  auto *pending = new Pending{type, std::move(done)};
  GError *raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(type == BusType::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM,
                                                   nullptr, &raw));
  GErrorPtr addressError(raw);
  if (!address) {
    std::unique_ptr<Pending> owned(pending);
    owned->done(Connection(), std::string("No ") + busName(type) + " bus: " + GErrorText(addressError.get()));
    return;
  }
  pending->timer = g_timeout_add(kTimeLimitMs, [](gpointer data) -> gboolean {
    auto *p = static_cast<Pending *>(data);
    p->timedOut = true;
    // Returning G_SOURCE_REMOVE ends the source, so the id is cleared to keep the connect callback
    // from removing it a second time. The cancelled step still calls back, and that callback frees
    // `pending`.
    p->timer = 0;
    g_cancellable_cancel(p->cancel.get());
    return G_SOURCE_REMOVE;
  }, pending);
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address.get(), flags, nullptr, pending->cancel.get(),
      [](GObject *, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending *>(data));
        if (p->timer) g_source_remove(p->timer);
        GError *err = nullptr;
        Connection connection(g_dbus_connection_new_for_address_finish(result, &err));
        GErrorPtr error(err);
        std::string reason;
        if (!connection)
          reason = std::string("No ") + busName(p->type) + " bus: " +
                   (p->timedOut ? "no answer within " + std::to_string(kTimeLimitMs / 1000) + " seconds"
                                : std::string(GErrorText(error.get())));
        p->done(std::move(connection), reason);
      },
      pending);
}

// Returns a new reference to the connection kept for this bus type, making it when there is none
// or the kept one has closed. The lock is held during Connect, so simultaneous callers get one
// connection, but callers for either bus may wait as long as that attempt takes. Other callers use
// the same connection, so nobody should close it.
GObjectPtr<GDBusConnection> Shared(BusType type, Error *error) {
  using Clock = std::chrono::steady_clock;
  struct Slot {
    GObjectPtr<GDBusConnection> connection;
    Clock::time_point failedAt;
    std::string failure;
  };
  static std::mutex lock;
  static Slot kept[2];
  std::lock_guard<std::mutex> guard(lock);
  Slot &slot = kept[type == BusType::Session ? 0 : 1];
  if (slot.connection && g_dbus_connection_is_closed(slot.connection.get())) slot.connection.reset();
  if (!slot.connection) {
    // A recent failure is answered from memory, so that a dead bus does not cost every caller a
    // full wait. A non-empty text marks the failure; success clears it, so a connection that later
    // closes is replaced without delay.
    if (!slot.failure.empty() && Clock::now() - slot.failedAt < std::chrono::milliseconds(kRetryAfterMs)) {
      SetError(error, slot.failure);
      return nullptr;
    }
    Error why;
    Connection made = Connect(type, &why);
    if (!made) {
      slot.failure = why.description;
      slot.failedAt = Clock::now();
      SetError(error, why.description);
      return nullptr;
    }
    slot.failure.clear();
    // Moves the reference out of the type that closes on destruction, so dropping the slot later
    // only releases it and leaves other holders' connection open.
    slot.connection.reset(made.release());
  }
  return GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(slot.connection.get())));
}

GVariantPtr Call(GDBusConnection *connection, const Method &method, GVariant *parameters,
                 const GVariantType *replyType, Error *error, GCancellable *cancel, GDBusCallFlags flags,
                 GObjectPtr<GUnixFDList> *fds) {
  // Takes ownership of a floating variant, as g_variant_new returns, so the caller must not free
  // it; `params` releases it on every path.
  if (parameters) g_variant_ref_sink(parameters);
  GVariantPtr params(parameters);
  GError *raw = nullptr;
  GUnixFDList *replyFds = nullptr;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection, method.destination, method.path, method.interface, method.member, params.get(), replyType, flags,
      kTimeLimitMs, nullptr, fds ? &replyFds : nullptr, cancel, &raw));
  GErrorPtr err(raw);
  // Also runs after a failure, where replyFds is still null, so the caller never keeps descriptors
  // from an earlier call.
  if (fds) fds->reset(replyFds);
  if (!reply) {
    if (err) g_dbus_error_strip_remote_error(err.get());
    SetError(error, GErrorText(err.get()));
  }
  return reply;
}

// A floating `parameters` is consumed by the call. `done` runs once, in the context that was
// thread-default here, with a null reply and an error text on failure. The reply is released when
// the handler returns, so a handler that keeps it must take its own reference.
void CallAsync(GDBusConnection *connection, const Method &method, GVariant *parameters,
               const GVariantType *replyType, ReplyHandler done, GDBusCallFlags flags) {
  g_dbus_connection_call(
      connection, method.destination, method.path, method.interface, method.member, parameters, replyType, flags,
      kTimeLimitMs, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler *>(data));
        GError *raw = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
        GErrorPtr err(raw);
        if (err) g_dbus_error_strip_remote_error(err.get());
        (*handler)(reply.get(), reply ? std::string() : std::string(GErrorText(err.get())));
      },
      new ReplyHandler(std::move(done)));
}

// The reference on the connection keeps it valid for the unsubscribe in the destructor, even if
// the caller drops its own first.
Subscription::Subscription(GDBusConnection *connection, const Signal &signal, Handler handler)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), handler_(std::move(handler)) {
  id_ = g_dbus_connection_signal_subscribe(connection, signal.sender, signal.interface, signal.member, signal.path,
                                           signal.arg0, G_DBUS_SIGNAL_FLAGS_NONE, &Subscription::onSignal, this,
                                           nullptr);
}

Subscription::~Subscription() {
  if (id_) g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
}

void Subscription::onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                            GVariant *parameters, gpointer self) {
  static_cast<Subscription *>(self)->handler_(parameters);
}

NameOwner RequestName(GDBusConnection *connection, const char *name, Error *error) {
  // The value 4 is both the flag sent and one of the answers. Answers 1 and 4 mean this connection
  // owns the name; another one, such as 3 when somebody else holds it, becomes Taken. Without the
  // flag the bus would queue the request and could grant the name later, unnoticed here.
  constexpr guint32 kDoNotQueue = 4, kPrimaryOwner = 1, kAlreadyOwner = 4;
  GVariantPtr reply = Call(connection, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName"},
                           g_variant_new("(su)", name, kDoNotQueue), G_VARIANT_TYPE("(u)"), error);
  if (!reply) return NameOwner::Failed;
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  return answer == kPrimaryOwner || answer == kAlreadyOwner ? NameOwner::Owner : NameOwner::Taken;
}

ExportedObject::ExportedObject(GDBusConnection *connection, Handler handler)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), handler_(std::move(handler)) {}

ExportedObject::~ExportedObject() {
  if (id_) g_dbus_connection_unregister_object(connection_.get(), id_);
}

// Registers only the first interface of the introspection XML; further ones are ignored. The
// result must be kept, since destroying it unregisters the object.
std::unique_ptr<ExportedObject> ExportedObject::Export(GDBusConnection *connection, const char *path,
                                                       const char *introspection, Handler handler,
                                                       Error *error) {
  GError *raw = nullptr;
  std::unique_ptr<GDBusNodeInfo, GReleaser<g_dbus_node_info_unref>> node(
      g_dbus_node_info_new_for_xml(introspection, &raw));
  if (!node || !node->interfaces || !node->interfaces[0]) {
    GErrorPtr err(raw);
    SetError(error, err ? GErrorText(err.get()) : "no interface in the description");
    return nullptr;
  }
  static const GDBusInterfaceVTable vtable = {&ExportedObject::onMethodCall, nullptr, nullptr, {}};
  // Made before registration because its address is the callback data. If registration fails, id_
  // stays 0 and the destructor skips unregistering.
  std::unique_ptr<ExportedObject> object(new ExportedObject(connection, std::move(handler)));
  object->id_ = g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, object.get(),
                                                  nullptr, &raw);
  if (!object->id_) {
    GErrorPtr err(raw);
    SetError(error, GErrorText(err.get()));
    return nullptr;
  }
  return object;
}

void ExportedObject::onMethodCall(GDBusConnection *, const char *, const char *, const char *, const char *method,
                                  GVariant *parameters, GDBusMethodInvocation *invocation, gpointer self) {
  // The invocation is handed on unanswered: the handler must complete it, now or later, or the
  // remote caller waits until its own limit.
  static_cast<ExportedObject *>(self)->handler_(method, parameters, invocation);
}

// Blocks until queued messages have been written out, which matters before a process exits. It
// does not wait for replies.
bool Flush(GDBusConnection *connection, Error *error, GCancellable *cancel) {
  struct Pending {
    GError *error = nullptr;
    bool ok = false;
    bool done = false;
  } pending;
  LimitedWait wait(cancel);
  g_dbus_connection_flush(
      connection, wait.cancellable(),
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *p = static_cast<Pending *>(data);
        p->ok = g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &p->error);
        p->done = true;
      },
      &pending);
  wait.until(pending.done);
  GErrorPtr err(pending.error);
  if (!pending.ok) SetError(error, wait.reason(err.get()));
  return pending.ok;
}

}  // namespace trovia::bus
