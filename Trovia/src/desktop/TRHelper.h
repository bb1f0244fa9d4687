// The application's side of the privileged helper daemon: installs and
// removes it as a system service with administrator rights (through pkexec,
// which asks for them), and sends it helper commands on the system bus.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

#include "core/TRError.h"

inline constexpr const char *THELPER_ID = "com.trovia.server.helper";
inline constexpr const char *THELPER_PROC = "com.trovia.server.helper";

class TRHelper {
 public:
  // `bundlePath` is the bundle whose installer is run.
  explicit TRHelper(QString bundlePath);
  TRHelper(const TRHelper &) = delete;
  TRHelper &operator=(const TRHelper &) = delete;
  // The client for the bundle at `bundlePath`; null without a bundle, which
  // has no installer to authorise.
  static std::unique_ptr<TRHelper> forBundle(const QString &bundlePath);

  // Each returns false on failure; `error` is filled only when something
  // went wrong, and left null when the user refused or cancelled the
  // administrator authentication, when another installation or removal is
  // still running (the second request does nothing), or when the
  // application quit before the installer ended.
  bool installSystemDaemon(trovia::Error *error);
  bool uninstallSystemDaemon(trovia::Error *error);

  // Why the daemon cannot be installed (or removed) with this bundle's
  // installer, or an empty string when it can. The installer runs as root
  // and copies the daemon out of the bundle, so the bundle must be one only
  // root can change: a build folder of a user's is not.
  QString installBlocker(bool install = true) const;
  // True while an installation or removal runs.
  bool isBusy() const { return busy_; }

  // Whether the daemon is up: it holds its name on the system bus.
  bool isHelperRunning() const;
  // "setRunUser" for the user running the application.
  void setRunUser();
  // Sends one command; logs and sends nothing when the daemon is not running.
  void runHelperCommand(const QString &name, const QVariantMap &arguments);

  // The command line of the installer for this bundle (pkexec first).
  QStringList installerCommand(bool install) const;
  // Delay between a successful installation and the "setRunUser" command.
  static constexpr int kRunUserDelayMs = 2000;

 private:
  bool runInstaller(bool install, trovia::Error *error);

  QString bundlePath_;
  bool busy_ = false;
};

// The login name of the user running this process.
QString TRCurrentUserName();

// The first of `path`, its parent folders, and `files` (paths relative to
// `path`) that is not owned by root or can be written by others than root,
// with the reason; an empty string when there is none.
QString TRFirstNotRootOnly(const QString &path, const QStringList &files);
