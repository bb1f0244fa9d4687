// Launch of the desktop application as a user starts it, measured from
// outside: the real program is started with a fresh home folder and
// watched on the display and on the session bus.
//
//   bench_shell_launch [runs] [program...]
//
// For each run and each program (taken in turn, so that they share the
// machine's load alike):
//   window  time from the start to the main window mapped on the display;
//   server  time to the server's first page shown (the window takes the
//           page's title, "Trovia Library");
//   PSS     of the application's own processes (the web engine's included,
//           the media server's not), with that one window open;
//   tray    with --hidden and a status-notifier watcher on the bus, the time
//           to the tray item's registration.
// Run it under a session bus of its own and a display, inside the tests'
// isolation wrapper so that no other media server is adopted:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
//     tests/isolate.sh build/bench/shell/bench_shell_launch 5 <program> [<program>]
// Give the previous release's program and this one to see them side by side.
// Targets: window 250 ms, server page 1000 ms, tray 400 ms, PSS 230 MB.
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_bus.h"

namespace fs = std::filesystem;
using trovia::test::TrayWatcher;

namespace {

double nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long pssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

std::string exeName(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// Every process below `root`, with the root itself.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto &e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [pid, pp] : parent)
      if (pp == out[i]) out.push_back(pid);
  return out;
}

// Top-level windows of one process on the display: when one is mapped and
// when one takes a given title.
class DisplayWatch {
 public:
  DisplayWatch() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    pidAtom_ = atom("_NET_WM_PID");
    nameAtom_ = atom("_NET_WM_NAME");
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    ok_ = true;
  }
  ~DisplayWatch() {
    if (conn_) xcb_disconnect(conn_);
  }
  bool ok() const { return ok_; }
  void reset(pid_t pid) {
    pid_ = pid;
    mappedAt = titledAt = -1;
  }
  // Handles what arrived within `ms`.
  void poll(int ms, const std::string &title) {
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&fd, 1, ms);
    while (xcb_generic_event_t *event = xcb_poll_for_event(conn_)) {
      uint8_t type = event->response_type & 0x7f;
      if (type == XCB_CREATE_NOTIFY) {
        auto *e = reinterpret_cast<xcb_create_notify_event_t *>(event);
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(conn_, e->window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
      } else if (type == XCB_MAP_NOTIFY) {
        auto *e = reinterpret_cast<xcb_map_notify_event_t *>(event);
        if (mappedAt < 0 && windowPid(e->window) == pid_) mappedAt = nowMs();
        checkTitle(e->window, title);
      } else if (type == XCB_PROPERTY_NOTIFY) {
        auto *e = reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (e->atom == nameAtom_) checkTitle(e->window, title);
      }
      free(event);
    }
  }

  double mappedAt = -1, titledAt = -1;

 private:
  xcb_atom_t atom(const char *name) {
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
  }
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t a) {
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    if (!r) return std::nullopt;
    std::string value(static_cast<const char *>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    free(r);
    return value;
  }
  pid_t windowPid(xcb_window_t w) {
    std::optional<std::string> v = property(w, pidAtom_);
    if (!v || v->size() < 4) return 0;
    uint32_t pid;
    memcpy(&pid, v->data(), 4);
    return pid_t(pid);
  }
  void checkTitle(xcb_window_t w, const std::string &title) {
    if (titledAt >= 0) return;
    std::optional<std::string> name = property(w, nameAtom_);
    if (name && *name == title && windowPid(w) == pid_) titledAt = nowMs();
  }

  xcb_connection_t *conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE, nameAtom_ = XCB_ATOM_NONE;
  pid_t pid_ = 0;
  bool ok_ = false;
};

struct Figures {
  std::vector<double> window, server, tray, pss;
};

pid_t launch(const std::string &program, const std::string &home, bool hidden) {
  fs::remove_all(home);
  fs::create_directories(home + "/config");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (hidden)
      execl(program.c_str(), program.c_str(), "--hidden", nullptr);
    else
      execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// Ends the application; its own server goes down with it.
void end(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    usleep(50000);
    if (i == 399) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The server writes nothing once it is gone.
  for (int i = 0; i < 200; ++i) {
    bool left = false;
    for (pid_t p : tree(1)) left |= exeName(p) == "TroviaServer";
    if (!left) break;
    usleep(50000);
  }
}

bool windowRun(const std::string &program, const std::string &home, DisplayWatch &display, Figures &f) {
  double t0 = nowMs();
  pid_t pid = launch(program, home, false);
  display.reset(pid);
  while ((display.mappedAt < 0 || display.titledAt < 0) && nowMs() - t0 < 60000)
    display.poll(10, "Trovia Library");
  bool ok = display.mappedAt >= 0 && display.titledAt >= 0;
  if (ok) {
    // Let the page settle, then weigh the application's processes.
    double settle = nowMs();
    while (nowMs() - settle < 1500) display.poll(50, "");
    long kb = 0;
    for (pid_t p : tree(pid)) {
      std::string exe = exeName(p);
      if (exe != "TroviaServer" && exe != "TroviaAgent") kb += pssKB(p);
    }
    f.window.push_back(display.mappedAt - t0);
    f.server.push_back(display.titledAt - t0);
    f.pss.push_back(kb / 1024.0);
  }
  end(pid);
  return ok;
}

bool trayRun(const std::string &program, const std::string &home, TrayWatcher &tray, Figures &f) {
  size_t before = tray.registrations();
  double t0 = nowMs();
  pid_t pid = launch(program, home, true);
  double at = -1;
  while (nowMs() - t0 < 30000) {
    if (tray.registrations() > before) {
      at = nowMs();
      break;
    }
    usleep(1000);
  }
  if (at >= 0) f.tray.push_back(at - t0);
  end(pid);
  return at >= 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string figure(double value, const char *unit) {
  char text[64];
  if (value < 0)
    snprintf(text, sizeof text, "%10s", "-");
  else
    snprintf(text, sizeof text, "%7.0f %s", value, unit);
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> programs;
  for (int i = 2; i < argc; ++i) programs.push_back(fs::absolute(argv[i]).string());
  if (programs.empty()) {
    fprintf(stderr, "usage: %s runs program...\n", argv[0]);
    return 2;
  }
  DisplayWatch display;
  if (!display.ok()) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  TrayWatcher tray;
  if (!tray.ready()) fprintf(stderr, "no tray watcher: the tray figure is left out\n");
  std::string home = (fs::temp_directory_path() / ("trovia-bench-" + std::to_string(getpid()))).string();

  std::vector<Figures> figures(programs.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t p = 0; p < programs.size(); ++p) {
      if (!windowRun(programs[p], home, display, figures[p]))
        fprintf(stderr, "run %d of %s: no window or no server page\n", run, programs[p].c_str());
      if (tray.ready() && !trayRun(programs[p], home, tray, figures[p]))
        fprintf(stderr, "run %d of %s: no tray item\n", run, programs[p].c_str());
    }
  }
  fs::remove_all(home);

  printf("median of %d runs      window    server page  tray (--hidden)      PSS\n", runs);
  printf("%-20s %10s %14s %16s %9s\n", "target", "250 ms", "1000 ms", "400 ms", "230 MB");
  for (size_t p = 0; p < programs.size(); ++p) {
    const Figures &f = figures[p];
    printf("%-20s %10s %14s %16s %9s\n", ("program " + std::to_string(p + 1)).c_str(),
           figure(median(f.window), "ms").c_str(), figure(median(f.server), "ms").c_str(),
           figure(median(f.tray), "ms").c_str(), figure(median(f.pss), "MB").c_str());
    printf("%-20s %10.2f %14.2f %16.2f %9.2f   (ratio to target)\n", "", median(f.window) / 250,
           median(f.server) / 1000, median(f.tray) / 400, median(f.pss) / 230);
  }
  for (size_t p = 0; p < programs.size(); ++p) printf("program %zu: %s\n", p + 1, programs[p].c_str());
  return 0;
}
