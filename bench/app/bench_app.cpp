// The desktop application's speed: the round trip of a trivial script call
// (textGet) from a page, and the time from the server's running state to
// the server page loaded in the main window. Runs inside its own bundle
// with the test pages' server; prints the figures against their targets.
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineLoadingInfo>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/TRApp.h"
#include "web/TRMainWindow.h"
#include "web/TRWebPage.h"
#include "core/TServer.h"
#include "jsc/TRWebScript.h"

extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

// Waits in a real event loop (blocking in poll, as the application does),
// checking `done` every millisecond.
bool waitUntil(const std::function<bool()> &done, int ms) {
  QEventLoop loop;
  QTimer check;
  QDeadlineTimer deadline(ms);
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  check.start(1);
  if (!done()) loop.exec();
  return done();
}

std::optional<QVariant> run(TRWindow *win, const QString &script) {
  auto result = std::make_shared<std::optional<QVariant>>();
  win->page()->runJavaScript(script, [result](const QVariant &v) { *result = v; });
  if (!waitUntil([&] { return result->has_value(); }, 60000)) return std::nullopt;
  return **result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  TRWebScript::prepareProcess();
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  TRApp parts;
  TServer *srv = &parts.server();
  parts.mainWindow().show(trovia::server::Page::Library);
  TRMainWindow *main = parts.mainWindow().window();
  // The main window makes its web view once it has been drawn.
  if (!main->page()) {
    QEventLoop loop;
    QObject::connect(main, &TRWindow::webReady, &loop, &QEventLoop::quit);
    loop.exec();
  }

  QElapsedTimer clock;
  qint64 runningAt = -1, loadedAt = -1;
  QObject::connect(srv, &TServer::stateChanged, [&] {
    if (srv->running()) runningAt = clock.nsecsElapsed();
  });
  QObject::connect(main->page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo &info) {
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && info.url().path() == "/face/index.html" &&
        runningAt >= 0 && loadedAt < 0)
      loadedAt = clock.nsecsElapsed();
  });

  std::vector<double> toLoaded;
  for (int round = 0; round < 5; ++round) {
    runningAt = loadedAt = -1;
    clock.start();
    srv->start();
    if (!waitUntil([&] { return loadedAt >= 0; }, 60000)) {
      std::fprintf(stderr, "the server page did not load\n");
      return 1;
    }
    toLoaded.push_back((loadedAt - runningAt) / 1e6);
    if (round == 4) break;
    srv->stop();
    if (!waitUntil([&] { return srv->stopped(); }, 30000)) return 1;
  }

  const int calls = 2000;
  run(main, "trovia('textSet', 'k', 'v')");
  std::vector<double> perCall;
  for (int round = 0; round < 5; ++round) {
    auto ms = run(main, QStringLiteral("(function(){ var t = performance.now(); for (var i = 0; i < %1; ++i) "
                                       "trovia('textGet', 'k'); return performance.now() - t; })()")
                            .arg(calls));
    if (!ms) return 1;
    perCall.push_back(ms->toDouble() / calls);
  }

  double call = median(perCall), load = median(toLoaded);
  std::printf("bridge call (textGet round trip): %.3f ms median of 5 x %d calls; target 1 ms; ratio %.2f\n", call,
              calls, call / 1.0);
  std::printf("running -> server page loaded: %.1f ms median of 5; target 300 ms; ratio %.2f\n", load, load / 300.0);
  srv->stopFast();
  qDeleteAll(parts.web().windows.all());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
