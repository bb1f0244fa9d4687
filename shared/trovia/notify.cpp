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
  if (!bus) {
    if (error) *error = std::string("No session bus: ") + (err ? err->message : "unknown error");
    return nullptr;
  }
  // The shared connection would otherwise raise SIGTERM in this process when
  // the bus goes away; losing the bus must not end the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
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

// The match rule GDBus sends for a subscription. The bus refuses rules
// longer than 1024 bytes, and GDBus would then subscribe without a word and
// never deliver anything, so such names are refused up front.
constexpr size_t kMaxMatchRule = 1024;
size_t matchRuleLength(std::string_view name) {
  return std::string_view("type='signal',interface='',member='',path='',arg0=''").size() +
         std::string_view(kNotifyInterface).size() + std::string_view(kNotifyMember).size() +
         std::string_view(kNotifyPath).size() + name.size();
}

std::unique_ptr<NotificationObserver> NotificationObserver::Create(std::string_view name, Callback callback,
                                                                   std::string *error) {
  if (!IsValidNotificationName(name, error)) return nullptr;
  if (matchRuleLength(name) > kMaxMatchRule) {
    if (error)
      *error = "Notification name is too long to be observed (at most " +
               std::to_string(kMaxMatchRule - matchRuleLength("")) + " bytes)";
    return nullptr;
  }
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
