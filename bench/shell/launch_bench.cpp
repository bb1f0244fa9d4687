// Launch of the desktop application: time from the process start to the
// local status page shown in the main window, to the server's page shown,
// and memory (PSS) of the application's processes with the main window open.
//
//   bench_shell_launch [runs]
//
// Each run starts this program again as a fresh process (so that the time
// includes loading the program and its libraries), with a private home
// folder. Targets: status page under 1000 ms; application PSS under 300 MB.
#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TRAppDelegate.h"
#include "TRMainWindow.h"
#include "TServer.h"
#include "jsc/TRWebScript.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
#endif

namespace fs = std::filesystem;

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

int child(double t0) {
  TRWebScript::prepareProcess();
  int argc = 1;
  char name[] = "Trovia";
  char *argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Trovia"));
  QCoreApplication::setApplicationName(QStringLiteral("Trovia"));
  QSettings::setDefaultFormat(QSettings::IniFormat);
  app.setQuitOnLastWindowClosed(false);
  TRAppDelegate delegate;
  double status = -1, server = -1;
  QTimer::singleShot(0, &delegate, [&] {
    delegate.applicationDidFinishLaunching();
    QWebEnginePage *view = TRMainWindow::instance()->web()->page();
    if (getenv("TROVIA_BENCH_VERBOSE"))
      QObject::connect(view, &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo &info) {
        fprintf(stderr, "loading %s %d at %.0f ms\n", qPrintable(info.url().toString()), int(info.status()),
                nowMs() - t0);
      });
    QObject::connect(view, &QWebEnginePage::loadFinished, [&, view](bool ok) {
      double t = nowMs() - t0;
      if (getenv("TROVIA_BENCH_VERBOSE"))
        fprintf(stderr, "load %s %d at %.0f ms\n", qPrintable(view->url().toString()), ok, t);
      if (!ok) return;
      if (view->url().isLocalFile() && status < 0) status = t;
      if (view->url().scheme() == QLatin1String("http") && server < 0) {
        server = t;
        // Let the page settle, then weigh everything.
        QTimer::singleShot(1500, [&] {
          long app = 0, srv = 0;
          for (pid_t pid : tree(getpid())) {
            std::string exe = exeName(pid);
            (exe == "TroviaServer" || exe == "TroviaAgent" ? srv : app) += pssKB(pid);
          }
          printf("STATUS %.1f SERVER %.1f PSS_APP %ld PSS_SERVER %ld\n", status, server, app, srv);
          fflush(stdout);
          TServer::instance()->stopFast();
          QCoreApplication::quit();
        });
      }
    });
  });
  QTimer::singleShot(120000, [] { QCoreApplication::exit(1); });
  int rc = app.exec();
  qDeleteAll(QApplication::topLevelWidgets());
  return rc;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *t0 = getenv("TROVIA_BENCH_T0")) return child(std::atof(t0));
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> status, server, pssApp, pssServer;
  for (int i = 0; i < runs; ++i) {
    std::string home = fs::temp_directory_path() / ("trovia-bench-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    int out[2];
    if (pipe(out) != 0) return 1;
    char t0[64];
    snprintf(t0, sizeof t0, "%.3f", nowMs());
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("TROVIA_BENCH_T0", t0, 1);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      execl("/proc/self/exe", argv[0], nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    double s = 0, v = 0;
    long a = 0, b = 0;
    if (sscanf(text.c_str(), "STATUS %lf SERVER %lf PSS_APP %ld PSS_SERVER %ld", &s, &v, &a, &b) != 4) {
      fprintf(stderr, "run %d failed: %s\n", i, text.c_str());
      continue;
    }
    printf("run %d: status page %.0f ms, server page %.0f ms, PSS app %.1f MB, server %.1f MB\n", i, s, v, a / 1024.0,
           b / 1024.0);
    status.push_back(s);
    server.push_back(v);
    pssApp.push_back(a / 1024.0);
    pssServer.push_back(b / 1024.0);
  }
  printf("median of %zu: status page %.0f ms (target < 1000, ratio %.2f), server page %.0f ms, "
         "PSS app %.1f MB (target < 300, ratio %.2f), server %.1f MB\n",
         status.size(), median(status), median(status) / 1000.0, median(server), median(pssApp),
         median(pssApp) / 300.0, median(pssServer));
  return status.empty() ? 1 : 0;
}
