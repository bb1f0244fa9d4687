/*
 * Stands in for the desktop services an application talks to over the session bus: a tray watcher,
 * a notification server and a settings portal. Each is built on BusService, which owns a bus
 * connection and a thread that answers calls through the handlers it was given. Those handlers
 * record what the application sends in lists guarded by a mutex, and the test thread reads the
 * lists or polls them. The tray part also works in the other direction, calling the application's
 * item and menu through a separate shared connection.
 */
#include "desktop_bus.h"

#include <chrono>
#include <stdexcept>

#include "trovia/glib_ptr.h"

namespace trovia::test {

namespace {

constexpr int kCallTimeoutMs = kEventLimitMs;

using VariantPtr = trovia::GVariantPtr;

// Connected on first use and then shared by the calls made as a client; the services below have
// connections of their own.
GDBusConnection *sessionBus() {
  static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Returns an empty pointer for any failure, including a reply that is not of replyType, and drops
// the error text, so callers only test for null. Without auto-start, a service that is not there
// fails at once instead of being launched by the bus.
VariantPtr call(const std::string &service, const std::string &path, const char *interface, const char *method,
                GVariant *args, const char *replyType) {
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(sessionBus(), service.c_str(), path.c_str(), interface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return VariantPtr(reply);
}

// Tries a string first and then an object path, since an item's menu is given as a path. The
// lookup only borrows the text from dict; returning a std::string lets the result outlive it. A
// missing key gives an empty string.
std::string stringIn(GVariant *dict, const char *key) {
  const char *value = nullptr;
  if (!g_variant_lookup(dict, key, "&s", &value)) g_variant_lookup(dict, key, "&o", &value);
  return value ? value : "";
}

// A layout node: (ia{sv}av).
TrayMenuEntry readEntry(GVariant *node) {
  // Child 0 is the id, child 1 the properties and child 2 the submenu entries.
  TrayMenuEntry entry;
  VariantPtr props(g_variant_get_child_value(node, 1));
  VariantPtr children(g_variant_get_child_value(node, 2));
  g_variant_get_child(node, 0, "i", &entry.id);
  std::string label = stringIn(props.get(), "label");
  // A single underscore marks the mnemonic; a double one is a plain one.
  for (size_t i = 0; i < label.size(); ++i) {
    // "_Save" becomes "Save" and "a__b" becomes "a_b". Skipping the second of a pair keeps it from
    // being read as the start of another mark.
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
      entry.label += '_';
      ++i;
    } else if (label[i] != '_') {
      entry.label += label[i];
    }
  }
  // An application may leave out properties that have their usual value, so the fields are written
  // only when the key is present.
  gboolean flag;
  if (g_variant_lookup(props.get(), "enabled", "b", &flag)) entry.enabled = flag;
  if (g_variant_lookup(props.get(), "visible", "b", &flag)) entry.visible = flag;
  entry.separator = stringIn(props.get(), "type") == "separator";
  std::string toggle = stringIn(props.get(), "toggle-type");
  entry.checkable = toggle == "checkmark" || toggle == "radio";
  gint32 state = 0;
  // Only 1 means on; 0 is off and other values are undetermined, which counts as not checked.
  if (g_variant_lookup(props.get(), "toggle-state", "i", &state)) entry.checked = state == 1;
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    // Entries are packed as variants in the array, so each is unpacked before it is read in the
    // same way as its parent.
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    entry.children.push_back(readEntry(child.get()));
  }
  return entry;
}

}  // namespace

// Checks the condition before the clock, so one that already holds succeeds even with a timeout of
// zero. It only sleeps between checks and handles no events, so the condition must depend on other
// threads or on calls it makes itself. A slow check can run past the limit.
bool pollUntil(const std::function<bool()> &done, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// BusService

BusService::BusService(const std::string &name, const std::string &path, const std::string &introspection,
                       MethodHandler call, PropertyHandler property)
    : path_(path), call_(std::move(call)), property_(std::move(property)) {
  GError *error = nullptr;
  trovia::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) {
    g_clear_error(&error);
    // Leaves the service not ready, with no thread, connection or context, which the destructor
    // allows for.
    return;
  }
  // The private context lets the service answer from its own thread, even while the test thread is
  // blocked.
  context_.reset(g_main_context_new());
  loop_.reset(g_main_loop_new(context_.get(), FALSE));
  // A connection of its own: the name and its calls belong to this service.
  g_main_context_push_thread_default(context_.get());
  // The two flags make this side log in as a client and say hello to the bus, which gives the
  // connection its unique name.
  bus_.reset(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (bus_) {
    trovia::GDBusNodeInfoPtr node(g_dbus_node_info_new_for_xml(introspection.c_str(), &error));
    if (node) {
      // Only the first interface of the XML is served, and its name is kept for the signals sent
      // later.
      interface_ = node->interfaces[0]->name;
      static const GDBusInterfaceVTable vtable = {&BusService::onCall, &BusService::onGetProperty, nullptr, {}};
      // Objects are dispatched in the context that is the thread's default now.
      registration_ =
          g_dbus_connection_register_object(bus_.get(), path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
    }
  }
  // A context is popped on the thread that pushed it; the service thread pushes it again for
  // itself.
  g_main_context_pop_thread_default(context_.get());
  g_clear_error(&error);
  if (!registration_) return;

  // The name is asked for after the object is registered, so whoever sees the name appear also
  // finds the object behind it.
  VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                               nullptr));
  // Stays 0 when the request fails. The bus answers 1 when this connection now owns the name; a
  // name held by someone else gives a different number, as the request does not wait in the queue.
  guint32 answer = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &answer);
  // From here on the handlers run on this thread, so whatever they share with the test thread
  // needs a lock.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_.get());
    g_main_context_pop_thread_default(context_.get());
  });
  // The thread runs even if the name was refused; users have to look at this flag to know whether
  // calls can arrive.
  ready_ = answer == 1;
}

// The thread is joined first, so no handler runs while the parts it uses are taken down. Then the
// object and the connection go, which also gives up the name, and the loop and its context go
// last. After a constructor that gave up early, the steps for missing parts are skipped.
BusService::~BusService() {
  if (thread_.joinable()) {
    g_main_loop_quit(loop_.get());
    thread_.join();
  }
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
  }
  loop_.reset();
  if (context_) {
    // Whatever the unregistration queued runs before the context goes.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    context_.reset();
  }
}

// Sent to no particular receiver, so anyone subscribed gets it. The path and interface are those
// the object was registered with. Without a connection nothing is sent.
void BusService::emitSignal(const std::string &member, GVariant *args) {
  if (bus_)
    g_dbus_connection_emit_signal(bus_.get(), nullptr, path_.c_str(), interface_.c_str(), member.c_str(), args, nullptr);
}

// GDBus wants a plain function, so the object comes back through the user data given at
// registration. A handler that returns null refuses the call, and the caller gets a D-Bus error
// with the method's name as its text, so an unknown method fails at once instead of running into a
// timeout.
void BusService::onCall(GDBusConnection *, const char *sender, const char *, const char *, const char *method,
                        GVariant *args, GDBusMethodInvocation *invocation, gpointer self) {
  auto *service = static_cast<BusService *>(self);
  GVariant *reply = service->call_(method, args, sender ? sender : "");
  if (reply)
    g_dbus_method_invocation_return_value(invocation, reply);
  else
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", method);
}

GVariant *BusService::onGetProperty(GDBusConnection *, const char *, const char *, const char *, const char *property,
                                    GError **error, gpointer self) {
  auto *service = static_cast<BusService *>(self);
  GVariant *value = service->property_ ? service->property_(property) : nullptr;
  // GDBus requires an error to be set whenever a getter returns null. A service without a property
  // handler refuses all properties this way.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

// Tray

const TrayMenuEntry *TrayMenuEntry::find(std::string_view text) const {
  // Goes depth first: an entry is compared before its own children, and a whole submenu before the
  // next sibling. The entry that find() is called on is not compared itself. The result points
  // into this tree and is good only as long as the tree is.
  for (const TrayMenuEntry &child : children) {
    if (child.label == text) return &child;
    if (const TrayMenuEntry *deeper = child.find(text)) return deeper;
  }
  return nullptr;
}

// Covers one level only, leaves out hidden entries and writes a separator as "-", so a menu can be
// compared with a plain list.
std::vector<std::string> TrayMenuEntry::labels() const {
  std::vector<std::string> out;
  for (const TrayMenuEntry &child : children)
    if (child.visible) out.push_back(child.separator ? "-" : child.label);
  return out;
}

// x and y are fractions of the icon's size. In a 22 by 22 icon (0.5, 0.5) is pixel (11, 11), which
// starts at byte (11 * 22 + 11) * 4 = 1012. The four bytes are read as alpha, red, green and blue,
// with alpha on top. No icon, or a place past its end, gives 0.
uint32_t TrayItem::iconColour(double x, double y) const {
  int px = int(x * iconWidth), py = int(y * iconHeight);
  size_t at = (size_t(py) * iconWidth + px) * 4;
  if (at + 3 >= icon.size()) return 0;
  return uint32_t(icon[at]) << 24 | uint32_t(icon[at + 1]) << 16 | uint32_t(icon[at + 2]) << 8 | icon[at + 3];
}

TrayWatcher::TrayWatcher() {
  // Hosts read these properties from the introspection data.
  static const char *xml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";
  service_ = std::make_unique<BusService>(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml,
      [this](const std::string &method, GVariant *args, const std::string &sender) -> GVariant * {
        // Accepted without being recorded; the property below says that a host is there in any
        // case, so applications can expect their item to be shown.
        if (method == "RegisterStatusNotifierHost") return g_variant_new("()");
        if (method != "RegisterStatusNotifierItem") return nullptr;
        const char *given = nullptr;
        g_variant_get(args, "(&s)", &given);
        // An item names its service, or only its path on the caller's
        // connection.
        std::string service = given, path = "/StatusNotifierItem";
        // With "/Item" sent by ":1.42", the service becomes ":1.42" and the path "/Item". Any
        // other text is a service name, used with the usual path.
        if (!service.empty() && service[0] == '/') {
          path = service;
          service = sender;
        }
        {
          std::lock_guard lock(mutex_);
          items_.emplace_back(service, path);
        }
        return g_variant_new("()");
      },
      [this](const std::string &property) -> GVariant * {
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        if (property == "RegisteredStatusNotifierItems") {
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
          std::lock_guard lock(mutex_);
          // Service and path are joined into one string: ":1.42" and "/Item" are listed as
          // ":1.42/Item".
          for (const auto &[service, path] : items_) g_variant_builder_add(&list, "s", (service + path).c_str());
          return g_variant_builder_end(&list);
        }
        return nullptr;
      });
}

TrayWatcher::~TrayWatcher() = default;

// Counts registrations, not items that are still there: nothing is taken out of the list, and an
// item that registers twice counts twice.
size_t TrayWatcher::registrations() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool TrayWatcher::waitForItem(size_t count, int timeoutMs) const {
  return pollUntil([&] { return registrations() >= count; }, timeoutMs);
}

// Asks the item that registered last for all its properties in one call. Gives nothing when none
// has registered or the item does not answer; properties it does not have leave their fields
// empty.
std::optional<TrayItem> TrayWatcher::item() const {
  TrayItem item;
  {
    // Held only for the copy. The call below may take long, and the service thread needs this lock
    // to answer the application in the meantime.
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::tie(item.service, item.path) = items_.back();
  }
  VariantPtr reply = call(item.service, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                          g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  if (!reply) return std::nullopt;
  VariantPtr props(g_variant_get_child_value(reply.get(), 0));
  item.id = stringIn(props.get(), "Id");
  item.title = stringIn(props.get(), "Title");
  item.status = stringIn(props.get(), "Status");
  item.menuPath = stringIn(props.get(), "Menu");
  // The parts are an icon name, pixmaps, the title and a longer text; only the title, at index 2,
  // is kept.
  if (VariantPtr tip{g_variant_lookup_value(props.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))}) {
    const char *title = nullptr;
    g_variant_get_child(tip.get(), 2, "&s", &title);
    item.toolTip = title ? title : "";
  }
  if (VariantPtr pixmaps{g_variant_lookup_value(props.get(), "IconPixmap", G_VARIANT_TYPE("a(iiay)"))}) {
    for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
      VariantPtr one(g_variant_get_child_value(pixmaps.get(), i));
      gint32 w = 0, h = 0;
      g_variant_get_child(one.get(), 0, "i", &w);
      g_variant_get_child(one.get(), 1, "i", &h);
      // Keeps the widest picture: with widths 16, 48 and 32 the second is chosen and the third
      // passed over.
      if (w <= item.iconWidth) continue;
      VariantPtr bytes(g_variant_get_child_value(one.get(), 2));
      gsize n = 0;
      auto *data = static_cast<const uint8_t *>(g_variant_get_fixed_array(bytes.get(), &n, 1));
      // A pixel takes four bytes, so 22 by 22 needs 1936. A picture whose data does not fit its
      // sides is ignored, which keeps iconColour() in step with the buffer.
      if (n != size_t(w) * h * 4) continue;
      item.iconWidth = w;
      item.iconHeight = h;
      // The data belongs to the variant, which is released at the end of this round, so it is
      // copied.
      item.icon.assign(data, data + n);
    }
  }
  return item;
}

std::optional<TrayMenuEntry> TrayWatcher::menu() const {
  std::optional<TrayItem> it = item();
  return it ? menuOf(*it) : std::nullopt;
}

std::optional<TrayMenuEntry> TrayWatcher::menuOf(const TrayItem &it) {
  if (it.menuPath.empty()) return std::nullopt;
  // Parent 0 is the root, depth -1 asks for all levels, and the empty list of names asks for all
  // properties. The reply holds a revision number, which is not used, and then the root node.
  VariantPtr reply = call(it.service, it.menuPath, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return std::nullopt;
  VariantPtr root(g_variant_get_child_value(reply.get(), 1));
  return readEntry(root.get());
}

bool TrayWatcher::click(std::string_view label, int timeoutMs) const {
  // Both are set inside the poll and used after it, so the event goes to the same item whose menu
  // held the label. The id is taken afresh in each round, because a menu that is rebuilt may
  // number its entries differently.
  std::optional<TrayItem> it;
  int id = 0;
  // A busy application may answer late, and its menu may still change.
  bool found = pollUntil([&] {
    it = item();
    std::optional<TrayMenuEntry> root = it ? menuOf(*it) : std::nullopt;
    const TrayMenuEntry *entry = root ? root->find(label) : nullptr;
    if (entry) id = entry->id;
    return entry != nullptr;
  }, timeoutMs);
  if (!found) return false;
  // Sent without waiting: what the item does may take a while (a question).
  trovia::GObjectPtr<GDBusMessage> message(g_dbus_message_new_method_call(it->service.c_str(), it->menuPath.c_str(),
                                                                          "com.canonical.dbusmenu", "Event"));
  // The body is the entry's id, the kind of event, its data, unused here, and a time stamp of 0.
  g_dbus_message_set_body(message.get(), g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  bool sent =
      g_dbus_connection_send_message(sessionBus(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  // Sending only queues the message; the flush pushes it out before returning. True therefore
  // means that the click was sent, not that the application acted on it.
  g_dbus_connection_flush_sync(sessionBus(), nullptr, nullptr);
  return sent;
}

// Notifications

NotificationServer::NotificationServer() {
  static const char *xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "</interface></node>";
  service_ = std::make_unique<BusService>(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", xml,
      [this](const std::string &method, GVariant *args, const std::string &) -> GVariant * {
        if (method == "GetCapabilities") {
          // Only body text is offered, so an application that asks first learns that buttons are
          // not supported.
          const char *caps[] = {"body", nullptr};
          return g_variant_new("(^as)", caps);
        }
        if (method == "GetServerInformation") return g_variant_new("(ssss)", "test", "trovia", "1", "1.2");
        if (method == "CloseNotification") return g_variant_new("()");
        if (method != "Notify") return nullptr;
        const char *app = nullptr, *summary = nullptr, *body = nullptr;
        // Of the eight arguments only the application name, the summary and the body are recorded.
        // The id of a notification to replace is not looked at, so a replacement appears as a
        // further entry.
        g_variant_get_child(args, 0, "&s", &app);
        g_variant_get_child(args, 3, "&s", &summary);
        g_variant_get_child(args, 4, "&s", &body);
        std::lock_guard lock(mutex_);
        shown_.push_back({app, summary, body});
        // The id is the count after adding, so the first is 1; 0 is not a valid id. The lock is
        // still held, so two notifications cannot get the same one.
        return g_variant_new("(u)", guint32(shown_.size()));
      });
}

// Hands out a copy, so the caller can go through it while more notifications arrive.
std::vector<ShownNotification> NotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// Appearance

AppearancePortal::AppearancePortal(uint32_t colourScheme) : scheme_(colourScheme) {
  static const char *xml =
      "<node><interface name='org.freedesktop.portal.Settings'>"
      "<method name='ReadAll'><arg type='as' direction='in'/><arg type='a{sa{sv}}' direction='out'/></method>"
      "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method>"
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";
  service_ = std::make_unique<BusService>(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", xml,
      [this](const std::string &method, GVariant *args, const std::string &) -> GVariant * {
        std::lock_guard lock(mutex_);
        if (method == "Read") {
          const char *ns = nullptr, *key = nullptr;
          g_variant_get(args, "(&s&s)", &ns, &key);
          // Other settings are refused with an error, which tells the application that this portal
          // does not know them.
          if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") return nullptr;
          // Version 1 of the interface wraps the value twice.
          return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_)));
        }
        if (method == "ReadAll") {
          // Builds a dictionary of namespaces, each with a dictionary of settings, holding just
          // this one. Every open needs its close, from the inside out. The list of namespaces the
          // caller asked for is not applied.
          GVariantBuilder all;
          g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
          g_variant_builder_open(&all, G_VARIANT_TYPE("{sa{sv}}"));
          g_variant_builder_add(&all, "s", "org.freedesktop.appearance");
          g_variant_builder_open(&all, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&all, "{sv}", "color-scheme", g_variant_new_uint32(scheme_));
          g_variant_builder_close(&all);
          g_variant_builder_close(&all);
          return g_variant_new("(@a{sa{sv}})", g_variant_builder_end(&all));
        }
        return nullptr;
      },
      [](const std::string &property) -> GVariant * {
        return property == "version" ? g_variant_new_uint32(1) : nullptr;
      });
}

void AppearancePortal::set(uint32_t colourScheme) {
  {
    // Stored before the signal goes out, so an application that reacts to it by reading the
    // setting gets the new value. The lock ends with the block and is not held while the signal is
    // sent.
    std::lock_guard lock(mutex_);
    scheme_ = colourScheme;
  }
  service_->emitSignal("SettingChanged", g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                       g_variant_new_uint32(colourScheme)));
}

}  // namespace trovia::test
