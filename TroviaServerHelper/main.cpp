// com.trovia.server.helper: the root daemon that records the account the
// media server is to run as. It serves helper commands on the system bus
// until SIGINT or SIGTERM ends it (status 0).
#include <glib-unix.h>
#include <gio/gio.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "helper_worker.h"
#include "trovia/bus.h"
#include "trovia/glib_ptr.h"
#include "trovia/helper_protocol.h"
#include "trovia/trlog.h"

namespace {

struct Run {
  GMainLoop *loop = nullptr;
  int status = 0;
};

gboolean onSignal(gpointer data) {
  g_main_loop_quit(static_cast<Run *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

// The bus went away (a restart of the bus daemon): leave with a failure so
// that the service manager starts a fresh daemon.
void onBusClosed(GDBusConnection *, gboolean, GError *error, gpointer data) {
  TRErr("System bus connection closed: %s", error ? error->message : "by the bus");
  auto *run = static_cast<Run *>(data);
  run->status = 1;
  g_main_loop_quit(run->loop);
}

}  // namespace

int main(int argc, char **argv) {
  gboolean debug = FALSE;
  gboolean contract = FALSE;
  gchar *stateDir = nullptr;
  std::string stateDirHelp = std::string("Folder of the stored run user (default ") +
                             trovia::helper::kDefaultStateDir + ")";
  GOptionEntry entries[] = {
      {"debug", 0, 0, G_OPTION_ARG_NONE, &debug, "Log every command received", nullptr},
      {"state-dir", 0, 0, G_OPTION_ARG_FILENAME, &stateDir, stateDirHelp.c_str(), "DIR"},
      {"contract", 0, 0, G_OPTION_ARG_NONE, &contract, "Print where the run user is stored, as JSON, and end", nullptr},
      {}};
  trovia::GOptionContextPtr options(g_option_context_new("- Trovia server helper daemon"));
  g_option_context_add_main_entries(options.get(), entries, nullptr);
  GError *raw = nullptr;
  bool parsed = g_option_context_parse(options.get(), &argc, &argv, &raw);
  trovia::GErrorPtr error(raw);
  trovia::GCharPtr stateDirText(stateDir);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", trovia::GErrorText(error.get()));
    return 2;
  }
  if (contract) {
    // The names of the state file that its readers share: fixed strings
    // that need no escape.
    std::printf("{\"stateFile\":\"%s\",\"userNameKey\":\"%s\"}\n", trovia::helper::kDefaultStatePath,
                trovia::helper::kStateUserNameKey);
    return 0;
  }
  std::string folder = stateDirText ? stateDirText.get() : trovia::helper::kDefaultStateDir;
  if (folder.empty() || folder.front() != '/') {
    std::fprintf(stderr, "The state folder must be an absolute path\n");
    return 2;
  }
  TRInitLog(stderr, debug ? 1 : 0);

  Run run;
  trovia::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  run.loop = loop.get();
  guint sigint = g_unix_signal_add(SIGINT, onSignal, &run);
  guint sigterm = g_unix_signal_add(SIGTERM, onSignal, &run);

  TRHelperWorker worker{trovia::helper::RunUserStore(folder)};
  // A private connection within a time limit: a bus that never answers
  // does not hold the daemon, and losing the bus ends it through
  // onBusClosed rather than by a signal.
  trovia::Error connectError;
  trovia::bus::Connection bus = trovia::bus::Connect(trovia::bus::BusType::System, &connectError);
  gulong closedHandler = 0;
  if (!bus) {
    // Nothing can reach the daemon; it idles until it is stopped.
    TRErr("Distributed notification center is not available!");
    constexpr std::string_view kNoBus = "No system bus: ";
    if (connectError.description.rfind(kNoBus, 0) == 0) connectError.description.erase(0, kNoBus.size());
    TRErr("System bus: %s", connectError.description.c_str());
  } else {
    closedHandler = g_signal_connect(bus.get(), "closed", G_CALLBACK(onBusClosed), &run);
    trovia::Error why;
    if (!worker.init(bus.get(), &why)) {
      TRErr("Cannot own the bus name %s: %s", trovia::helper::kBusName, why.description.c_str());
      run.status = 1;
    }
  }

  if (run.status == 0) {
    TRErr("Trovia helper running");
    g_main_loop_run(loop.get());
  }

  worker.onExit();
  if (bus) {
    g_signal_handler_disconnect(bus.get(), closedHandler);
    trovia::bus::Flush(bus.get(), nullptr);
    bus.reset();
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  return run.status;
}
