#include "trovia/bus.h"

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
    g_main_context_push_thread_default(context_.get());
    timer_.reset(g_timeout_source_new(kTimeLimitMs));
    g_source_set_callback(timer_.get(), &LimitedWait::onTimeLimit, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
    // Runs at once when `outer` is already cancelled.
    if (outer_) link_ = g_cancellable_connect(outer_, G_CALLBACK(&LimitedWait::onOuterCancel), cancel_.get(), nullptr);
  }
  ~LimitedWait() {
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
  GCancellable *outer_;
  gulong link_ = 0;
  bool timedOut_ = false;
};

}  // namespace

void ConnectionCloser::operator()(GDBusConnection *connection) const {
  // Only the local end is closed, which never waits for the bus; closing a
  // connection the bus already dropped is harmless.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

Connection Connect(BusType type, std::string *error, GCancellable *cancel) {
  auto fail = [&](const std::string &reason) {
    if (error) *error = std::string("No ") + busName(type) + " bus: " + reason;
    return Connection();
  };
  GError *raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(type == BusType::Session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM,
                                                   cancel, &raw));
  GErrorPtr addressError(raw);
  if (!address) return fail(GErrorText(addressError.get()));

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

GObjectPtr<GDBusConnection> Shared(BusType type, std::string *error) {
  static std::mutex lock;
  static GDBusConnection *kept[2] = {nullptr, nullptr};
  std::lock_guard<std::mutex> guard(lock);
  GDBusConnection *&slot = kept[type == BusType::Session ? 0 : 1];
  if (slot && g_dbus_connection_is_closed(slot)) {
    g_object_unref(slot);
    slot = nullptr;
  }
  if (!slot) {
    Connection made = Connect(type, error);
    if (!made) return nullptr;
    slot = made.release();
  }
  return GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(slot)));
}

GVariantPtr Call(GDBusConnection *connection, const Method &method, GVariant *parameters,
                 const GVariantType *replyType, std::string *error, GCancellable *cancel, GDBusCallFlags flags,
                 GObjectPtr<GUnixFDList> *fds) {
  if (parameters) g_variant_ref_sink(parameters);
  GVariantPtr params(parameters);
  GError *raw = nullptr;
  GUnixFDList *replyFds = nullptr;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection, method.destination, method.path, method.interface, method.member, params.get(), replyType, flags,
      kTimeLimitMs, nullptr, fds ? &replyFds : nullptr, cancel, &raw));
  GErrorPtr err(raw);
  if (fds) fds->reset(replyFds);
  if (!reply) {
    if (err) g_dbus_error_strip_remote_error(err.get());
    if (error) *error = GErrorText(err.get());
  }
  return reply;
}

bool Flush(GDBusConnection *connection, std::string *error, GCancellable *cancel) {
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
  if (!pending.ok && error) *error = wait.reason(err.get());
  return pending.ok;
}

}  // namespace trovia::bus
