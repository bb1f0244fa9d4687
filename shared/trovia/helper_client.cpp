/*
 * Sends commands to the helper daemon over the system bus, asks the bus whether the daemon is
 * there, and builds the command line of its installer. SendSetRunUser packs its argument and hands
 * it to SendCommand, which checks, connects, calls and waits. No state is kept between calls.
 */
#include "trovia/helper_client.h"

#include "trovia/bus.h"
#include "trovia/helper_protocol.h"

namespace trovia::helper {

bool SendCommand(std::string_view name, GVariant *args, Error *error) {
  // Sinking first means a floating `args` is freed on the early returns too.
  GVariantPtr argsRef(g_variant_ref_sink(args));
  if (!g_variant_is_of_type(args, G_VARIANT_TYPE_VARDICT)) {
    SetError(error, "Helper command arguments must be a dictionary");
    return false;
  }
  // A string_view need not end in NUL, and an embedded NUL would cut the name short at c_str().
  std::string nameText(name);
  if (nameText.find('\0') != std::string::npos ||
      !g_utf8_validate(nameText.data(), static_cast<gssize>(nameText.size()), nullptr)) {
    SetError(error, "Helper command name is not valid UTF-8");
    return false;
  }

  bus::Connection bus = bus::Connect(bus::BusType::System, error);
  if (!bus) return false;
  Error why;
  // The tuple takes its own reference to `args`. Without auto-start, an absent daemon makes the
  // call fail.
  GVariantPtr reply = bus::Call(bus.get(), {kBusName, kObjectPath, kInterface, kMethod},
                                g_variant_new("(s@a{sv})", nameText.c_str(), args), G_VARIANT_TYPE_UNIT, &why,
                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!reply) SetError(error, "Helper command not delivered: " + why.description);
  return reply != nullptr;
}

bool SendSetRunUser(const std::string &userName, Error *error) {
  if (userName.find('\0') != std::string::npos ||
      !g_utf8_validate(userName.data(), static_cast<gssize>(userName.size()), nullptr)) {
    SetError(error, "User name is not valid UTF-8");
    return false;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", kUserName, g_variant_new_string(userName.c_str()));
  // The builder's result is floating; SendCommand takes it over.
  return SendCommand(kSetRunUser, g_variant_builder_end(&args), error);
}

bool IsHelperRunning() {
  bus::Connection bus = bus::Connect(bus::BusType::System, nullptr);
  if (!bus) return false;
  GVariantPtr reply = bus::Call(bus.get(), {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner"},
                                g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"), nullptr);
  // Stays FALSE when the call fails, so no answer counts as not running.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

std::vector<std::string> InstallerCommand(const std::string &bundleDir, bool install) {
  std::string script = bundleDir;
  // "/opt/t" and "/opt/t/" both give "/opt/t/Contents/Resources/helper/install-helper.sh"; an
  // empty `bundleDir` gives a relative path.
  if (!script.empty() && script.back() != '/') script += '/';
  script += kBundleHelperDir;
  script += '/';
  script += kInstallScript;
  return {"pkexec", script, install ? "install" : "uninstall"};
}

}  // namespace trovia::helper
