#include "trovia/notify.h"

namespace trovia {

namespace {

struct GErrorDeleter {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

GDBusConnection *sessionBus(std::string *error) {
  GError *raw = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (!bus && error) *error = std::string("No session bus: ") + (err ? err->message : "unknown error");
  return bus;
}

}  // namespace

bool IsValidNotificationName(std::string_view name, std::string *error) {
  const char *why = nullptr;
  if (name.empty())
    why = "Notification name is empty";
  else if (name.find('\0') != std::string_view::npos)
    why = "Notification name holds a NUL character";
  else if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    why = "Notification name is not valid UTF-8";
  else if (name.find('\'') != std::string_view::npos)
    why = "Notification name must not contain an apostrophe";
  if (why && error) *error = why;
  return why == nullptr;
}

bool PostNotification(std::string_view name, GVariant *userInfo, std::string *error) {
  GVariant *info = userInfo ? userInfo : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  g_variant_ref_sink(info);
  auto releaseInfo = std::unique_ptr<GVariant, decltype(&g_variant_unref)>(info, g_variant_unref);
  if (!g_variant_is_of_type(info, G_VARIANT_TYPE("a{sv}"))) {
    if (error) *error = "Notification user information must be a dictionary";
    return false;
  }
  if (!IsValidNotificationName(name, error)) return false;
  GDBusConnection *bus = sessionBus(error);
  if (!bus) return false;
  std::unique_ptr<void, decltype(&g_object_unref)> releaseBus(bus, g_object_unref);

  std::string nameText(name);
  GError *raw = nullptr;
  gboolean ok = g_dbus_connection_emit_signal(bus, nullptr, kNotifyPath, kNotifyInterface, kNotifyMember,
                                              g_variant_new("(s@a{sv})", nameText.c_str(), info), &raw);
  // Without a flush a poster that exits at once loses the signal.
  if (ok) ok = g_dbus_connection_flush_sync(bus, nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok && error) *error = std::string("Notification not posted: ") + (err ? err->message : "unknown error");
  return ok;
}

NotificationObserver::NotificationObserver(GDBusConnection *bus, Callback callback)
    : bus_(bus), callback_(std::move(callback)) {}

NotificationObserver::~NotificationObserver() {
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

std::unique_ptr<NotificationObserver> NotificationObserver::Create(std::string_view name, Callback callback,
                                                                   std::string *error) {
  if (!IsValidNotificationName(name, error)) return nullptr;
  GDBusConnection *bus = sessionBus(error);
  if (!bus) return nullptr;
  std::unique_ptr<NotificationObserver> observer(new NotificationObserver(bus, std::move(callback)));
  std::string nameText(name);
  // arg0 matching lets the bus deliver only this name.
  observer->subscription_ = g_dbus_connection_signal_subscribe(
      bus, nullptr, kNotifyInterface, kNotifyMember, kNotifyPath, nameText.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE, &NotificationObserver::onSignal, observer.get(), nullptr);
  if (!observer->subscription_) {
    if (error) *error = "Notification name cannot be observed";
    return nullptr;
  }
  return observer;
}

void NotificationObserver::onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                                    GVariant *parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
  const char *name = nullptr;
  GVariant *info = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &name, &info);
  auto *observer = static_cast<NotificationObserver *>(self);
  observer->callback_(name, info);
  g_variant_unref(info);
}

}  // namespace trovia
