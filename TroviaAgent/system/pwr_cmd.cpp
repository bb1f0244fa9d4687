#include "system/pwr_cmd.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "trovia/bundle.h"
#include "trovia/bus.h"
#include "trovia/glib_ptr.h"
#include "trovia/procs.h"
#include "trovia/trlog.h"

namespace {

constexpr const char kLogindName[] = "org.freedesktop.login1";
constexpr const char kLogindPath[] = "/org/freedesktop/login1";
constexpr const char kLogindManager[] = "org.freedesktop.login1.Manager";

// The file descriptor of the held "idle:sleep" block inhibitor; -1 when
// none is held. logind keeps the inhibitor for as long as this descriptor
// is open, so it also goes away when the process dies.
int pmid = -1;
// pm_deny calls not yet matched by pm_allow. pmid is held exactly when this
// is above 0.
int sleepCount = 0;

// Calls a logind manager method on a private system bus connection, made
// for this call and closed after it; the reply (or null on failure) and the
// file descriptors that came with it. A shared connection would end the
// process with SIGTERM if the bus went away, and the time limits of
// trovia::bus keep a missing or stuck logind from holding the request loop.
trovia::GVariantPtr callLogind(const char *method, GVariant *parameters, const GVariantType *replyType,
                               trovia::GObjectPtr<GUnixFDList> *fds) {
  g_variant_ref_sink(parameters);
  trovia::GVariantPtr params(parameters);
  trovia::Error why;
  trovia::bus::Connection bus = trovia::bus::Connect(trovia::bus::BusType::System, &why);
  if (!bus) {
    TRDbg("%s", why.description.c_str());
    return nullptr;
  }
  trovia::GVariantPtr reply = trovia::bus::Call(bus.get(), {kLogindName, kLogindPath, kLogindManager, method},
                                                params.get(), replyType, &why, nullptr, G_DBUS_CALL_FLAGS_NONE, fds);
  if (!reply) TRDbg("logind %s failed: %s", method, why.description.c_str());
  return reply;
}

// The name the inhibitor is listed under: the bundle's identifier when the
// agent runs from a bundle, else the process name.
std::string agentName() {
  std::string id = trovia::bundle::InfoValue(trovia::bundle::RunningBundlePath(), trovia::bundle::kIdentifier);
  if (!id.empty()) return id;
  std::string name = trovia::procs::ProcessName(getpid());
  if (!name.empty()) return name;
  return g_get_prgname() ? g_get_prgname() : "TroviaAgent";
}

// An "idle:sleep" block inhibitor's descriptor, or -1.
int createInhibitor() {
  std::string who = agentName();
  trovia::GObjectPtr<GUnixFDList> fds;
  trovia::GVariantPtr reply = callLogind(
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
  trovia::GVariantPtr reply = callLogind(method, g_variant_new("(b)", FALSE), G_VARIANT_TYPE_UNIT, nullptr);
  return reply != nullptr;
}

// Runs when the process leaves through exit (on end of input and on SIGINT
// or SIGTERM) after an inhibitor was first taken.
void onExit() {
  releaseInhibitor();
  sleepCount = 0;
}

// The counting rules: one inhibitor covers every outstanding denial; only
// the allow that brings the count to 0 releases it.
bool denySleep() {
  if (sleepCount == 0) {
    pmid = createInhibitor();
    if (pmid < 0) return false;
    static const bool exitHook = std::atexit(onExit) == 0;
    (void)exitHook;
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

TRResult cmd_pm_deny(const char *, const TRValue &) { return TRValue(denySleep()); }
TRResult cmd_pm_allow(const char *, const TRValue &) { return TRValue(allowSleep()); }
TRResult cmd_pm_reset(const char *, const TRValue &) { return TRValue(resetPower()); }
TRResult cmd_pm_sleep(const char *, const TRValue &) { return TRValue(powerAction("Suspend")); }
TRResult cmd_pm_shutdown(const char *, const TRValue &) { return TRValue(powerAction("PowerOff")); }
TRResult cmd_pm_restart(const char *, const TRValue &) { return TRValue(powerAction("Reboot")); }
