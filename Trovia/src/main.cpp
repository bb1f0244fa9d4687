// The desktop application's entry point: one copy per session, then the
// application's parts (TRApp, the composition root) and the delegate's
// launch inside the event loop.
#include <QApplication>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/TRApp.h"
#include "app/TRAppDelegate.h"
#include "core/TRCfg.h"
#include "core/TRLog.h"
#include "core/TRServerContract.h"
#include "desktop/TRAppIcons.h"
#include "desktop/TRBusCheck.h"
#include "desktop/TRSingleApp.h"
#include "desktop/TRTermSignals.h"
#include "jsc/TRWebScript.h"
#include "update/TRUpdate.h"
#include "trovia/bundle.h"
#include "trovia/msg.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt WebEngine trips the new/delete type check inside its own library.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
#endif

namespace {

// Whether the machine offers a GPU render node. Without one, OpenGL is
// Mesa's software rasteriser: it loads LLVM (some 45 MB) and compiles
// shaders before the first paint. Qt Quick's software renderer, which the
// web engine follows with software compositing, draws the same pages
// sooner and smaller there.
bool hasRenderNode() {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

QString bundleValue(const char *key) {
  return QString::fromStdString(trovia::bundle::InfoValue(TRCfg::runningBundlePath().toStdString(), key));
}

// Asked for with -contract: the names this application shares with the
// server, printed as one JSON line (a test compares them with the server's).
constexpr const char kContractArg[] = "-contract";

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], kContractArg) == 0) {
    std::printf("%s\n", trovia::server::ContractJson().c_str());
    return 0;
  }
  // First, while the process has one thread and no child: what a relaunch
  // after an update handed over, the session bus answers (or is hidden
  // from this run) and the web engine's accessibility is decided.
  TRRelaunchHandover handover = TRRelaunchHandover::take();
  const TRBusCheck bus = TRCheckSessionBus();
  const std::string busNote = TRApplyBusCheck(bus);
  TRWebScript::prepareProcess();
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !hasRenderNode()) qputenv("QT_QUICK_BACKEND", "software");
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Trovia"));
  QCoreApplication::setApplicationName(QStringLiteral("Trovia"));
  // Preferences live in ~/.config/Trovia/Trovia.ini.
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QCoreApplication::setApplicationVersion(bundleValue(trovia::bundle::kShortVersion));
  QApplication::setWindowIcon(TRAppIcon());
  trovia::msg::SetLogSink([](const std::string &line) { TRLog(QString::fromStdString(line)); });
  if (!busNote.empty()) TRLog(QString::fromStdString(busNote));
  // Closing the main window leaves the application running.
  app.setQuitOnLastWindowClosed(false);

  int status = 0;
  {
    // The parts first, the delegate over them; the delegate goes first at
    // the end, having deleted every window, and the parts after it.
    TRApp parts;
    // A second launch brings the running copy forward and ends.
    QString identifier = bundleValue(trovia::bundle::kIdentifier).trimmed();
    if (parts.claimSession(identifier.isEmpty() ? QStringLiteral("com.trovia.desktop") : identifier) ==
        TRSingleApp::Forwarded)
      return 0;
    parts.followDesktop(bus.screenReader);
    parts.setRelaunchHandover(std::move(handover));
    TRAppDelegate delegate(parts);
    // Started at login: into the tray, without a window.
    delegate.setStartHidden(QCoreApplication::arguments().contains(QStringLiteral("--hidden")));
    QObject::connect(parts.session(), &TRSingleApp::reopenRequested, &delegate, &TRAppDelegate::onReopen);
    // SIGTERM and SIGINT end the application the orderly way, on the event loop.
    QObject::connect(parts.termSignals(), &TRTermSignals::received, &delegate, &TRAppDelegate::terminateOnSignal);
    QTimer::singleShot(0, &delegate, &TRAppDelegate::applicationDidFinishLaunching);
    status = app.exec();
    delegate.finishTermination();
  }
  return status;
}
