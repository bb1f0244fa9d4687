/*
 * Sends commands to the helper daemon over the system bus, asks the bus whether the daemon's name
 * is owned, and builds the argument list that runs the install script through pkexec. Each bus
 * operation opens a private connection, makes one blocking call and closes the connection on
 * return, so operations share no connection. SendSetRunUser packs its argument and leaves the call
 * to SendCommand.
 */
#include "helper_client.h"

#include <memory>

#include "helper_protocol.h"

namespace trovia::helper {

namespace {

constexpr int kCallTimeoutMs = 5000;

struct GErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GVariantUnref {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A connection of our own to the system bus, closed when released.
struct BusClose {
  void operator()(GDBusConnection *c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using BusPtr = std::unique_ptr<GDBusConnection, BusClose>;

std::string describe(const char *what, GError *e) {
  std::string text = what;
  text += ": ";
  text += e ? e->message : "unknown error";
  return text;
}

BusPtr connectSystemBus(std::string *error) {
  GError *raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw),
                                                    g_free);
  ErrorPtr err(raw);
  if (!address) {
    if (error) *error = describe("No system bus", err.get());
    return nullptr;
  }
  // An unshared connection, which BusClose may close; the one g_bus_get_sync returns is shared by
  // the process and must not be closed.
  BusPtr bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  err.reset(raw);
  if (!bus && error) *error = describe("No system bus", err.get());
  return bus;
}

}  // namespace

// True means that the daemon answered, not that it did what was asked: its worker logs a refused
// command and still sends the empty reply.
bool SendCommand(std::string_view name, GVariant *args, std::string *error) {
  // Sinks a floating `args`, so that the early returns free it too; the message takes a reference
  // of its own.
  VariantPtr argsRef(g_variant_ref_sink(args));
  if (!g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT)) {
    if (error) *error = "Helper command arguments must be a dictionary";
    return false;
  }
  std::string nameText(name);
  // With the length given, a NUL inside the name is refused as well; otherwise c_str() below would
  // cut the name short there.
  if (!g_utf8_validate(nameText.data(), static_cast<gssize>(nameText.size()), nullptr)) {
    if (error) *error = "Helper command name is not valid UTF-8";
    return false;
  }

  BusPtr bus = connectSystemBus(error);
  if (!bus) return false;

  GError *raw = nullptr;
  // NO_AUTO_START makes the call fail when the daemon is not running, instead of having the bus
  // start it.
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kBusName, kObjectPath, kInterface, kMethod,
                                               g_variant_new("(s@a{sv})", nameText.c_str(), args),
                                               G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                               kCallTimeoutMs, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) {
    if (err) g_dbus_error_strip_remote_error(err.get());
    if (error) *error = describe("Helper command not delivered", err.get());
    return false;
  }
  return true;
}

bool SendSetRunUser(const std::string &userName, std::string *error) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  if (!g_utf8_validate(userName.data(), static_cast<gssize>(userName.size()), nullptr)) {
    // A builder that is not ended must be cleared, or its memory leaks.
    g_variant_builder_clear(&args);
    if (error) *error = "User name is not valid UTF-8";
    return false;
  }
  g_variant_builder_add(&args, "{sv}", kUserName, g_variant_new_string(userName.c_str()));
  return SendCommand(kSetRunUser, g_variant_builder_end(&args), error);
}

bool IsHelperRunning() {
  BusPtr bus = connectSystemBus(nullptr);
  if (!bus) return false;
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                               nullptr));
  // Stays FALSE without a reply, so a failed query reads as not running.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

std::vector<std::string> InstallerCommand(const std::string &bundleDir, bool install) {
  std::string script = bundleDir;
  // An empty folder gets no slash, which would make the path start at the root.
  if (!script.empty() && script.back() != '/') script += '/';
  script += kBundleHelperDir;
  script += '/';
  script += kInstallScript;
  return {"pkexec", script, install ? "install" : "uninstall"};
}

}  // namespace trovia::helper
