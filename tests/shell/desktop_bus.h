// The desktop's side of the session bus, for running the whole application
// as on a desktop with a tray: a status-notifier watcher with a host (the
// tray), a notification server, and the appearance setting of the desktop
// portal. Each serves its calls from a thread of its own, so it answers
// while the test waits on a child process; the test reads what the
// application exported with plain calls on the session bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "trovia/glib_ptr.h"

namespace trovia::test {

// One object served on the session bus under a well-known name, from a
// thread with its own main context. `call` answers a method (the reply's
// tuple, or null for an error); `property` gives a property's value.
class BusService {
 public:
  using MethodHandler = std::function<GVariant *(const std::string &method, GVariant *args, const std::string &sender)>;
  using PropertyHandler = std::function<GVariant *(const std::string &property)>;

  BusService(const std::string &name, const std::string &path, const std::string &introspection, MethodHandler call,
             PropertyHandler property = nullptr);
  ~BusService();
  BusService(const BusService &) = delete;
  BusService &operator=(const BusService &) = delete;

  // False when the name could not be taken.
  bool ready() const { return ready_; }
  // Emits a signal of the served interface from the served object.
  void emitSignal(const std::string &member, GVariant *args);

 private:
  static void onCall(GDBusConnection *, const char *sender, const char *, const char *, const char *method,
                     GVariant *args, GDBusMethodInvocation *invocation, gpointer self);
  static GVariant *onGetProperty(GDBusConnection *, const char *, const char *, const char *, const char *property,
                                 GError **error, gpointer self);

  std::string path_, interface_;
  MethodHandler call_;
  PropertyHandler property_;
  trovia::GMainContextPtr context_;
  trovia::GMainLoopPtr loop_;
  trovia::GObjectPtr<GDBusConnection> bus_;
  guint registration_ = 0;
  bool ready_ = false;
  std::thread thread_;
};

// One entry of a menu exported with com.canonical.dbusmenu.
struct TrayMenuEntry {
  int id = 0;
  std::string label;  // without the mnemonic marks
  bool enabled = true;
  bool visible = true;
  bool separator = false;
  bool checkable = false;
  bool checked = false;
  std::vector<TrayMenuEntry> children;

  // The first entry below this one (depth first) with `label`.
  const TrayMenuEntry *find(std::string_view text) const;
  // The labels of the visible children, separators as "-".
  std::vector<std::string> labels() const;
};

// What a registered status-notifier item shows.
struct TrayItem {
  std::string service, path;
  std::string id, title, status, toolTip, menuPath;
  // The largest icon picture: ARGB32, network byte order, row by row.
  int iconWidth = 0, iconHeight = 0;
  std::vector<uint8_t> icon;
  // The colour at (x, y) given as fractions of the size, as 0xAARRGGBB.
  uint32_t iconColour(double x, double y) const;
};

// A tray: org.kde.StatusNotifierWatcher at /StatusNotifierWatcher with a
// host registered, as a desktop's panel offers it.
class TrayWatcher {
 public:
  TrayWatcher();
  ~TrayWatcher();
  bool ready() const { return service_ && service_->ready(); }

  // How many items have registered so far.
  size_t registrations() const;
  bool waitForItem(size_t count = 1, int timeoutMs = kEventLimitMs) const;
  // The item registered last, read now.
  std::optional<TrayItem> item() const;
  // That item's whole menu, read now.
  std::optional<TrayMenuEntry> menu() const;
  // Sends the menu event "clicked" for the entry with `label`; false when
  // no such entry shows up within the time.
  bool click(std::string_view label, int timeoutMs = kEventLimitMs) const;

 private:
  static std::optional<TrayMenuEntry> menuOf(const TrayItem &item);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;  // service, path
  std::unique_ptr<BusService> service_;
};

// A notification server (org.freedesktop.Notifications) that records what
// it is asked to show.
struct ShownNotification {
  std::string app, summary, body;
};
class NotificationServer {
 public:
  NotificationServer();
  bool ready() const { return service_ && service_->ready(); }
  std::vector<ShownNotification> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ShownNotification> shown_;
  std::unique_ptr<BusService> service_;
};

// The desktop portal's settings with one appearance value:
// org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light).
class AppearancePortal {
 public:
  explicit AppearancePortal(uint32_t colourScheme);
  bool ready() const { return service_ && service_->ready(); }
  // Changes the value and announces it with SettingChanged.
  void set(uint32_t colourScheme);

 private:
  std::mutex mutex_;
  uint32_t scheme_;
  std::unique_ptr<BusService> service_;
};

// Polls `done` every 20 ms without an event loop, at most `timeoutMs`.
bool pollUntil(const std::function<bool()> &done, int timeoutMs = kEventLimitMs);

}  // namespace trovia::test
