// Real parts for the application shell's tests: a private settings home,
// the bundle the test runs from, menus and windows, and a private system bus
// with a stand-in for logind.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "support/temp_dir.h"

class QAction;

namespace trovia::test {

// Points HOME and the XDG folders at a fresh temporary folder for the life
// of the object, so that settings and data of the test start empty.
class PrivateHome {
 public:
  PrivateHome();
  std::string path() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

// The bundle of the running test executable, and its information file.
QString testBundlePath();
// Rewrites the bundle's Info.ini with the usual keys plus `extra` lines.
void writeBundleInfo(const QString &bundle, const QString &extra = QString());

// Lays out a bundle at `dir` with the real bundle's pieces (hard links where
// possible), leaving out the relative paths in `without`; the executable
// `exe` is placed in Contents/Executables under its own name.
void makeBundle(const std::string &dir, const std::string &exe, const QStringList &without);

// Whether a process exists (and is not a zombie).
bool processAlive(pid_t pid);

// Deletes every window, as the application does at its end.
void deleteWindows();
// The main window's menu-bar action titled `text`, or null.
QAction *menuAction(const QString &text);

}  // namespace trovia::test

namespace trovia::test {

class PrivateSystemBus;
class ChildProcess;

// What the application logs when it takes over a server that was already
// running (the process number follows).
inline constexpr const char *kAdopted = "Adopted the server already running as process ";
// What the application logs once it has heard of a coming power-off.
inline constexpr const char *kPoweringOff = "The system is powering off; the server stops with the application";

// A private system-like bus (DBUS_SYSTEM_BUS_ADDRESS points at it while the
// object lives) where root may own logind's name, with logind mocked by
// python-dbusmock; it can announce a power-off.
class LogindBus {
 public:
  LogindBus();
  ~LogindBus();
  std::string address() const;
  // Emits PrepareForShutdown(`starting`) from the mock.
  bool announcePowerOff(bool starting = true);

 private:
  TempDir dir_;
  std::unique_ptr<PrivateSystemBus> bus_;
  std::unique_ptr<ChildProcess> mock_;
};

}  // namespace trovia::test
