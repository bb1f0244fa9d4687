#include "shell_support.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/TRCfg.h"
#include "web/TRMainWindow.h"
#include "jsc/TRWebScript.h"
#include "support/files.h"

namespace fs = std::filesystem;

// What the application's entry point does before its application object
// exists (the web engine's settings and URL schemes).
void trovia_test_before_application() {
  TRWebScript::prepareProcess();
  // Applies to QSettings objects made afterwards without a format of their own, so it has to run
  // before the first of them.
  QSettings::setDefaultFormat(QSettings::IniFormat);
  // Web views draw reliably off screen; pictures for people need the display.
  if (!qEnvironmentVariableIsSet("TROVIA_SHOTS")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

namespace trovia::test {

namespace {

// The folder that holds this process's homes, removed when the process ends:
// the web engine may still write into a home (its cache, its session store)
// after the test that made it is over, and would make it anew, even after
// the removal at exit (so it is in the namespace's scratch folder).
const fs::path &homesFolder() {
  static TempDir *folder = [] {
    auto *made = new TempDir(scratchFolder());
    std::atexit([] { delete folder; });
    return made;
  }();
  return folder->path();
}

}  // namespace

PrivateHome::PrivateHome() : dir_(homesFolder()) {
  for (const char *sub : {"config", "data", "cache"}) fs::create_directories(dir_.path() / sub);
  setenv("HOME", dir_.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
}

QString testBundlePath() { return TRCfg::runningBundlePath(); }

namespace {

// The suite's bundle is shared by all its cases, which ctest runs side by
// side, each in a mount namespace of its own (tests/isolate.sh): a case
// puts a file of its own, in its private /var/tmp, over the bundle's
// Info.ini, so that what one case writes there no other case reads.
void keepInfoPrivate(const QString &info) {
  static bool kept = false;
  if (kept) return;
  std::string target = info.toStdString();
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  char own[] = "/var/tmp/bundle-info-XXXXXX";
  fd = mkstemp(own);
  if (fd < 0) return;
  close(fd);
  fchmodat(AT_FDCWD, own, 0644, 0);
  if (mount(own, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fprintf(stderr, "The bundle's Info.ini stays shared (no private mount: %s)\n", strerror(errno));
    unlink(own);
  }
  kept = true;
}

}  // namespace

void writeBundleInfo(const QString &bundle, const QString &extra) {
  const QString info = bundle + QStringLiteral("/Contents/Info.ini");
  if (bundle == testBundlePath()) keepInfoPrivate(info);
  QFile file(info);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write("[Bundle]\nCFBundleDisplayName=Trovia\nCFBundleName=Trovia\nCFBundleIdentifier=com.trovia.desktop\n"
             "CFBundleShortVersionString=1.0.0\nCFBundleVersion=1.0.0\n");
  file.write(extra.toUtf8());
}

// Links the pieces of the real bundle into a new one. Paths in without must be spelled exactly as
// in the checks below. The target should be fresh, because making a link over an existing entry
// throws.
void makeBundle(const std::string &dir, const std::string &exe, const QStringList &without) {
  fs::path bundle(dir);
  fs::path real(TROVIA_BUNDLE_DIR);
  fs::create_directories(bundle / "Contents/Executables");
  fs::create_directories(bundle / "Contents/Resources");
  auto skipped = [&](const char *rel) { return without.contains(QString::fromLatin1(rel)); };
  for (const char *rel : {"Contents/Resources/gui", "Contents/Resources/app", "Contents/Resources/face",
                          "Contents/Resources/helper", "Contents/Executables/TroviaAgent"}) {
    if (skipped(rel)) continue;
    // A link to the whole folder would bring the messages along, so a real folder is made and its
    // entries are linked one by one, except msg.
    if (std::string(rel) == "Contents/Resources/gui" && skipped("Contents/Resources/gui/msg")) {
      // The folder without its message files.
      fs::create_directories(bundle / rel);
      for (const auto &entry : fs::directory_iterator(real / rel))
        if (entry.path().filename() != "msg") fs::create_symlink(entry.path(), bundle / rel / entry.path().filename());
      continue;
    }
    fs::create_symlink(real / rel, bundle / rel);
  }
  // The server executable keeps its file name when it runs: a hard link.
  auto place = [](const fs::path &from, const fs::path &to) {
    std::error_code ec;
    // A hard link cannot cross file systems. The error code form does not throw, so the copy can
    // take over; if that fails as well, it throws.
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  };
  if (!skipped("Contents/Executables/TroviaServer"))
    place(real / "Contents/Executables/TroviaServer", bundle / "Contents/Executables/TroviaServer");
  // The program keeps its own name: shell_tests ends up as Contents/Executables/shell_tests, where
  // the launch test starts it.
  place(exe, bundle / "Contents/Executables" / fs::path(exe).filename());
  writeBundleInfo(QString::fromStdString(bundle.string()));
}

bool processAlive(pid_t pid) {
  // Zero and negative numbers mean process groups to kill, so they are refused first. Signal 0
  // sends nothing and just tests whether the process can be signalled.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A zombie still answers kill, so the state letter decides. The name in parentheses may itself
  // contain parentheses or blanks, hence the search from the end. In "42 (sh) Z 1" the last one is
  // at index 6 and the state at 8, so the result is false.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Takes the text without its mnemonic mark, so "Quit" finds "&Quit". Submenus are searched too.
// The result is null when no main window is open or no action matches.
QAction *menuAction(const QString &text) {
  TRMainWindow *win = nullptr;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (auto *main = qobject_cast<TRMainWindow *>(w); main && !main->closed()) win = main;
  if (!win) return nullptr;
  for (QMenu *menu : win->menuBar()->findChildren<QMenu *>())
    for (QAction *a : menu->actions())
      if (a->text().remove('&') == text) return a;
  return nullptr;
}

void deleteWindows() {
  // Deleting one window may delete another in the list; its QPointer then becomes null, and
  // deleting null does nothing.
  QList<QPointer<QWidget>> windows;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (!w->parentWidget()) windows << w;
  for (const QPointer<QWidget> &w : windows) delete w.data();
  // Objects released with deleteLater would otherwise wait for an event loop to run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace trovia::test

#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace trovia::test {

namespace {

// gdbus prints the reply as (true,) or (false,), so finding the word is enough.
bool busHasOwner(const std::string &address, const char *name) {
  RunResult r = RunCommand({"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
  return r.output.find("true") != std::string::npos;
}

}  // namespace

LogindBus::LogindBus() {
  std::string policy = dir_.write(
      "policy.conf",
      "<busconfig>\n"
      "  <policy user=\"root\"><allow own=\"org.freedesktop.login1\"/></policy>\n"
      "  <policy context=\"default\"><allow send_destination=\"org.freedesktop.login1\"/></policy>\n"
      "  <include>" TROVIA_BUNDLE_DIR "/../helper/com.trovia.server.helper.conf</include>\n"
      "</busconfig>\n");
  bus_ = std::make_unique<PrivateSystemBus>(policy);
  // Must precede the start of the mock, which finds its bus through this variable.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  mock_ = std::make_unique<ChildProcess>(std::vector<std::string>{SYSTEM_PYTHON, "-m", "dbusmock", "--system",
                                                                  "--template", "logind"});
  if (!WaitUntil([&] { return busHasOwner(bus_->address(), "org.freedesktop.login1"); }))
    throw std::runtime_error("the logind mock did not start");
}

LogindBus::~LogindBus() {
  // The mock ends while its bus is still up; the bus itself goes after this body, with the
  // members.
  mock_.reset();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

std::string LogindBus::address() const { return bus_->address(); }

// Has the mock send the signal with one boolean, true for a shutdown about to begin. The result
// tells that the call succeeded, not that a listener has handled the signal, so callers wait for
// the effect themselves.
bool LogindBus::announcePowerOff(bool starting) {
  RunResult r = RunCommand({"gdbus", "call", "--address", bus_->address(), "--dest", "org.freedesktop.login1",
                            "--object-path", "/org/freedesktop/login1", "--method",
                            "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Manager",
                            "PrepareForShutdown", "b", starting ? "[<true>]" : "[<false>]"});
  return r.status == 0;
}

}  // namespace trovia::test
