// Where the parts of the installation live, worked out once at first use.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

#include "core/TRServerContract.h"

inline constexpr const char *TGUI_FOLDER = "gui";
// Where the server lies and the data folder it shares (TRServerContract.h).
inline constexpr const char *TAPP_SCRIPT = trovia::server::kScript;
inline constexpr const char *TSRV_BINARY = trovia::server::kExecutable;
inline constexpr const char *TDATA_FOLDER = trovia::server::kDataFolder;

class TRCfg {
 public:
  // `bundlePath` is the bundle folder; `appSupportPath` the user's data
  // folder (empty when the platform could not give one).
  TRCfg(const QString &bundlePath, const QString &appSupportPath);

  TRCfg(const TRCfg &) = delete;
  TRCfg &operator=(const TRCfg &) = delete;

  // The configuration of the bundle that holds the running executable.
  static std::unique_ptr<TRCfg> forRunningBundle();

  const QStringList &searchPaths() const { return searchPaths_; }
  const QString &bundlePath() const { return bundlePath_; }
  // Absent values are null strings and an empty URL.
  const QString &appTitle() const { return appTitle_; }
  const QUrl &guiURL() const { return guiURL_; }
  const QString &serverExecutable() const { return serverExecutable_; }
  const QStringList &serverArguments() const { return serverArguments_; }
  const QString &appDataPath() const { return appDataPath_; }
  const QString &webStorePath() const { return webStorePath_; }

  // The first search path under which `relative` exists, as a full path;
  // null when it exists under neither.
  QString resolvePath(const QString &relative) const;
  // True when something exists at `path` or the folder could be created.
  static bool createDirectory(const QString &path);

  // The bundle of the running executable (<bundle>/Contents/Executables/x).
  static QString runningBundlePath();
  // "CFBundleDisplayName" from the bundle's information file, or null.
  static QString bundleDisplayName(const QString &bundlePath);

 private:
  void createSearchPaths();

  QString bundlePath_;
  QStringList searchPaths_;
  QString appTitle_;
  QUrl guiURL_;
  QString serverExecutable_;
  QStringList serverArguments_;
  QString appDataPath_;
  QString webStorePath_;
};
