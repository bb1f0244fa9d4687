// Distributed notifications: named broadcasts that reach every program of
// the user's login session. Carried as the D-Bus signal
// com.trovia.DistributedNotifications.Notification (s name, a{sv} userInfo)
// on path /com/trovia/DistributedNotifications of the session bus.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "trovia/error.h"
#include "trovia/glib_ptr.h"

namespace trovia {

inline constexpr const char *kNotifyPath = "/com/trovia/DistributedNotifications";
inline constexpr const char *kNotifyInterface = "com.trovia.DistributedNotifications";
inline constexpr const char *kNotifyMember = "Notification";

// Posts `name` with optional user information (an a{sv} variant; a floating
// reference is sunk) and flushes the connection, so that the post is not
// lost when the caller exits right after. Returns false and fills `error`
// when there is no session bus or the name cannot be carried.
bool PostNotification(std::string_view name, GVariant *userInfo, Error *error);

// Observes one notification name for as long as the object lives. The
// callback runs from the thread-default GLib main context of the creating
// thread (the Qt event loop in the application). `userInfo` is an a{sv}
// variant owned by the caller of the callback.
class NotificationObserver {
 public:
  using Callback = std::function<void(const std::string &name, GVariant *userInfo)>;

  // Returns null and fills `error` when the session bus cannot be reached
  // or the name cannot be observed.
  static std::unique_ptr<NotificationObserver> Create(std::string_view name, Callback callback,
                                                      Error *error);
  ~NotificationObserver();
  NotificationObserver(const NotificationObserver &) = delete;
  NotificationObserver &operator=(const NotificationObserver &) = delete;

 private:
  NotificationObserver(GObjectPtr<GDBusConnection> bus, Callback callback);
  static void onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                       GVariant *parameters, gpointer self);

  GObjectPtr<GDBusConnection> bus_;
  Callback callback_;
  guint subscription_ = 0;
};

// True when the name can travel as a notification name: not empty, valid
// UTF-8, no NUL byte, and no apostrophe (which D-Bus match rules cannot
// hold).
bool IsValidNotificationName(std::string_view name, Error *error);

}  // namespace trovia
