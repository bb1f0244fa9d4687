#include "pwr_cmd.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "trovia/trlog.h"

namespace {

constexpr const char kLogindName[] = "org.freedesktop.login1";
constexpr const char kLogindPath[] = "/org/freedesktop/login1";
constexpr const char kLogindManager[] = "org.freedesktop.login1.Manager";
// A missing or stuck logind must not hold up the request loop.
constexpr int kCallTimeoutMs = 3000;

// The file descriptor of the held "idle:sleep" block inhibitor; -1 when
// none is held. logind keeps the inhibitor for as long as this descriptor
// is open, so it also goes away when the process dies.
int pmid = -1;
// pm_deny calls not yet matched by pm_allow. pmid is held exactly when this
// is above 0.
int sleepCount = 0;

template <typename T, void (*F)(T *)>
struct Deleter {
  void operator()(T *p) const { F(p); }
};
void unrefObject(GDBusConnection *c) { g_object_unref(c); }
void unrefFdList(GUnixFDList *l) { g_object_unref(l); }
void freeText(char *p) { g_free(p); }
using BusPtr = std::unique_ptr<GDBusConnection, Deleter<GDBusConnection, unrefObject>>;
using FdListPtr = std::unique_ptr<GUnixFDList, Deleter<GUnixFDList, unrefFdList>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;

// A private connection to the system bus for one call. A shared bus
// connection would end the process with SIGTERM if the bus went away. The
// connection is made within the call time limit, so a bus that accepts the
// socket but never answers cannot hold the agent either.
BusPtr systemBus() {
  GError *raw = nullptr;
  std::unique_ptr<char, Deleter<char, freeText>> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  if (!address) {
    ErrorPtr err(raw);
    TRDbg("No system bus: %s", err ? err->message : "unknown error");
    return nullptr;
  }
  struct Pending {
    GDBusConnection *bus = nullptr;
    GError *error = nullptr;
    bool done = false;
  } pending;
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable *cancel = g_cancellable_new();
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address.get(), flags, nullptr, cancel,
      [](GObject *, GAsyncResult *result, gpointer data) {
        auto *p = static_cast<Pending *>(data);
        p->bus = g_dbus_connection_new_for_address_finish(result, &p->error);
        p->done = true;
      },
      &pending);
  GSource *timer = g_timeout_source_new(kCallTimeoutMs);
  g_source_set_callback(
      timer,
      [](gpointer c) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable *>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, context);
  while (!pending.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  ErrorPtr err(pending.error);
  if (!pending.bus) TRDbg("No system bus: %s", err ? err->message : "unknown error");
  return BusPtr(pending.bus);
}

// Calls a logind manager method; the reply (or null on failure) and the
// file descriptors that came with it.
VariantPtr callLogind(const char *method, GVariant *parameters, const GVariantType *replyType, FdListPtr *fds) {
  g_variant_ref_sink(parameters);
  VariantPtr params(parameters);
  BusPtr bus = systemBus();
  if (!bus) return nullptr;
  GError *raw = nullptr;
  GUnixFDList *outFds = nullptr;
  GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), kLogindName, kLogindPath, kLogindManager, method, params.get(), replyType,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, fds ? &outFds : nullptr, nullptr, &raw);
  ErrorPtr err(raw);
  if (fds) fds->reset(outFds);
  if (!reply) TRDbg("logind %s failed: %s", method, err ? err->message : "unknown error");
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return VariantPtr(reply);
}

// The name the inhibitor is listed under: the bundle's identifier when the
// agent runs from a bundle, else the process name.
std::string agentName() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    // <bundle>/Contents/Executables/TroviaAgent -> <bundle>/Contents/Info.ini
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = path.substr(0, slash);
      if (dir.ends_with("/Contents/Executables")) {
        std::ifstream info(dir.substr(0, dir.size() - 12) + "/Info.ini");
        std::string line;
        while (std::getline(info, line)) {
          if (line.starts_with("CFBundleIdentifier=")) {
            std::string id = line.substr(19);
            while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
            if (!id.empty()) return id;
          }
        }
      }
      return path.substr(slash + 1);
    }
  }
  return g_get_prgname() ? g_get_prgname() : "TroviaAgent";
}

// An "idle:sleep" block inhibitor's descriptor, or -1.
int createInhibitor() {
  std::string who = agentName();
  FdListPtr fds;
  VariantPtr reply = callLogind(
      "Inhibit", g_variant_new("(ssss)", "idle:sleep", who.c_str(), "Keeping the computer awake", "block"),
      G_VARIANT_TYPE("(h)"), &fds);
  if (!reply || !fds) return -1;
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  return g_unix_fd_list_get(fds.get(), index, nullptr);
}

void releaseInhibitor() {
  if (pmid >= 0) close(pmid);
  pmid = -1;
}

// Drops every outstanding denial; true when an inhibitor was held.
bool resetPower() {
  if (pmid < 0) return false;
  releaseInhibitor();
  sleepCount = 0;
  return true;
}

bool powerAction(const char *method) {
  resetPower();
  // Not interactive: no authentication dialog.
  VariantPtr reply = callLogind(method, g_variant_new("(b)", FALSE), G_VARIANT_TYPE_UNIT, nullptr);
  return reply != nullptr;
}

// Runs when the process leaves through exit: on end of input and on SIGINT
// or SIGTERM.
void onExit() {
  releaseInhibitor();
  sleepCount = 0;
}

__attribute__((constructor)) void registerExitHook() { std::atexit(onExit); }

// The counting rules: one inhibitor covers every outstanding denial; only
// the allow that brings the count to 0 releases it.
bool denySleep() {
  if (sleepCount == 0) {
    pmid = createInhibitor();
    if (pmid < 0) return false;
  }
  ++sleepCount;
  return true;
}

bool allowSleep() {
  if (sleepCount <= 0) return false;
  --sleepCount;
  if (sleepCount > 0 || pmid < 0) return false;
  releaseInhibitor();
  return true;
}

}  // namespace

TRResult pwr_deny(const char *, const TRValue &) { return TRValue(denySleep()); }
TRResult pwr_allow(const char *, const TRValue &) { return TRValue(allowSleep()); }
TRResult pwr_reset(const char *, const TRValue &) { return TRValue(resetPower()); }
TRResult pwr_sleep(const char *, const TRValue &) { return TRValue(powerAction("Suspend")); }
TRResult pwr_shutdown(const char *, const TRValue &) { return TRValue(powerAction("PowerOff")); }
TRResult pwr_restart(const char *, const TRValue &) { return TRValue(powerAction("Reboot")); }

TR_CMD_REGISTER(pm_deny, pwr_deny, "Prevent system from sleep")
TR_CMD_REGISTER(pm_allow, pwr_allow, "Allow system sleep")
TR_CMD_REGISTER(pm_reset, pwr_reset, "Reset power management")
TR_CMD_REGISTER(pm_sleep, pwr_sleep, "Put computer to sleep")
TR_CMD_REGISTER(pm_shutdown, pwr_shutdown, "Shutdown computer")
TR_CMD_REGISTER(pm_restart, pwr_restart, "Restart computer")
