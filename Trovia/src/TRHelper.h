// The application's side of the privileged helper daemon: installs and
// removes it as a system service with administrator rights (through pkexec,
// which asks for them), and sends it helper commands on the system bus.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

#include "trovia/TRSingleton.h"

inline constexpr const char *THELPER_ID = "com.trovia.server.helper";
inline constexpr const char *THELPER_PROC = "com.trovia.server.helper";

class TRHelper : public TRSingleton<TRHelper> {
 public:
  // `bundlePath` is the bundle whose installer is run.
  explicit TRHelper(QString bundlePath);
  static std::unique_ptr<TRHelper> makeInstance();

  // Each returns false on failure; `error` is filled only when something
  // went wrong, and left null when the user refused or cancelled the
  // administrator authentication.
  bool installSystemDaemon(QString *error);
  bool uninstallSystemDaemon(QString *error);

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
  bool runInstaller(bool install, QString *error);

  QString bundlePath_;
};

// The login name of the user running this process.
QString TRCurrentUserName();
