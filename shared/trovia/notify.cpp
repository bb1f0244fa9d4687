/*
 * Sends and receives named broadcasts as one D-Bus signal on the session bus. Posting and
 * observing both check the name before they ask bus::Shared for the connection. The name travels
 * as the signal's first argument, so a subscription can filter on it, and the second argument is
 * the dictionary handed to the callback.
 */
#include "trovia/notify.h"

#include "trovia/bus.h"
#include "trovia/glib_ptr.h"

namespace trovia {

namespace {

GObjectPtr<GDBusConnection> sessionBus(Error *error) { return bus::Shared(bus::BusType::Session, error); }

}  // namespace

bool IsValidNotificationName(std::string_view name, Error *error) {
  // The first test that fails supplies the message. g_utf8_validate would also refuse a NUL when
  // given a length, so the earlier test gives that case its own text.
  const char *why = nullptr;
  if (name.empty())
    why = "Notification name is empty";
  else if (name.find('\0') != std::string_view::npos)
    why = "Notification name holds a NUL character";
  else if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    why = "Notification name is not valid UTF-8";
  else if (name.find('\'') != std::string_view::npos)
    why = "Notification name must not contain an apostrophe";
  if (why) SetError(error, why);
  return why == nullptr;
}

bool PostNotification(std::string_view name, GVariant *userInfo, Error *error) {
  GVariant *info = userInfo ? userInfo : g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  // Sinking before the first check means that a floating userInfo is released on the failure
  // returns too.
  GVariantPtr releaseInfo(g_variant_ref_sink(info));
  if (!g_variant_is_of_type(info, G_VARIANT_TYPE("a{sv}"))) {
    SetError(error, "Notification user information must be a dictionary");
    return false;
  }
  if (!IsValidNotificationName(name, error)) return false;
  GObjectPtr<GDBusConnection> bus = sessionBus(error);
  if (!bus) return false;

  std::string nameText(name);
  GError *raw = nullptr;
  // The null destination makes this a broadcast. "@" inserts info as it is, and the tuple takes
  // its own reference because info no longer floats.
  bool ok = g_dbus_connection_emit_signal(bus.get(), nullptr, kNotifyPath, kNotifyInterface, kNotifyMember,
                                          g_variant_new("(s@a{sv})", nameText.c_str(), info), &raw);
  GErrorPtr err(raw);
  Error why{kErrorDomain, 0, GErrorText(err.get())};
  // Without a flush a poster that exits at once loses the signal.
  if (ok) ok = bus::Flush(bus.get(), &why);
  if (!ok) SetError(error, "Notification not posted: " + why.description);
  return ok;
}

NotificationObserver::NotificationObserver(GObjectPtr<GDBusConnection> bus, Callback callback)
    : bus_(std::move(bus)), callback_(std::move(callback)) {}

NotificationObserver::~NotificationObserver() {
  // Create drops an observer whose subscription failed with the id still 0, and then there is
  // nothing to undo.
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

// The match rule GDBus sends for a subscription. The bus refuses rules
// longer than 1024 bytes, and GDBus would then subscribe without a word and
// never deliver anything, so such names are refused up front.
constexpr size_t kMaxMatchRule = 1024;
// The fixed text has 52 bytes, and interface, member and path add 35, 12 and 36. That makes 135
// before the name, so a name may have up to 889 bytes.
size_t matchRuleLength(std::string_view name) {
  return std::string_view("type='signal',interface='',member='',path='',arg0=''").size() +
         std::string_view(kNotifyInterface).size() + std::string_view(kNotifyMember).size() +
         std::string_view(kNotifyPath).size() + name.size();
}

std::unique_ptr<NotificationObserver> NotificationObserver::Create(std::string_view name, Callback callback,
                                                                   Error *error) {
  if (!IsValidNotificationName(name, error)) return nullptr;
  if (matchRuleLength(name) > kMaxMatchRule) {
    SetError(error, "Notification name is too long to be observed (at most " +
                        std::to_string(kMaxMatchRule - matchRuleLength("")) + " bytes)");
    return nullptr;
  }
  GObjectPtr<GDBusConnection> bus = sessionBus(error);
  if (!bus) return nullptr;
  // Taken before bus is moved into the observer, which keeps the connection alive from then on.
  GDBusConnection *connection = bus.get();
  std::unique_ptr<NotificationObserver> observer(new NotificationObserver(std::move(bus), std::move(callback)));
  std::string nameText(name);
  // arg0 matching lets the bus deliver only this name.
  observer->subscription_ = g_dbus_connection_signal_subscribe(
      connection, nullptr, kNotifyInterface, kNotifyMember, kNotifyPath, nameText.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE, &NotificationObserver::onSignal, observer.get(), nullptr);
  if (!observer->subscription_) {
    SetError(error, "Notification name cannot be observed");
    return nullptr;
  }
  return observer;
}

void NotificationObserver::onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                                    GVariant *parameters, gpointer self) {
  // Other programs on the bus can emit this signal with other arguments, which the format below
  // could not unpack.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
  const char *name = nullptr;
  GVariant *raw = nullptr;
  // "&s" borrows the string from parameters, while "@a{sv}" returns a new reference that info
  // holds until the callback is done.
  g_variant_get(parameters, "(&s@a{sv})", &name, &raw);
  GVariantPtr info(raw);
  auto *observer = static_cast<NotificationObserver *>(self);
  observer->callback_(name, info.get());
}

}  // namespace trovia
