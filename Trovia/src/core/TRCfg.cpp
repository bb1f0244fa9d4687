/*
 * Works out once, in the constructor, where the bundle's parts and the user's data folders lie.
 * The search paths come first because resolvePath reads them; the user interface and the server
 * script are then looked up there. A part that is missing leaves its member null or empty and does
 * not stop the rest. The data folders come last, since a failure there ends the constructor.
 */
#include "core/TRCfg.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/TRLog.h"
#include "trovia/bundle.h"

namespace {

QString join(const QString &a, const QString &b) {
  if (a.endsWith('/')) return a + b;
  return a + '/' + b;
}

bool entryExists(const QString &path) {
  std::error_code ec;
  // Existence only: a file and a folder count alike; a dangling link does not.
  return std::filesystem::exists(path.toStdString(), ec);
}

}  // namespace

TRCfg::TRCfg(const QString &bundlePath, const QString &appSupportPath) : bundlePath_(bundlePath) {
  createSearchPaths();
  appTitle_ = bundleDisplayName(bundlePath_);

  QString gui = resolvePath(TGUI_FOLDER);
  // The slash at the end makes relative URLs resolve inside the folder, not beside it.
  if (!gui.isNull()) guiURL_ = QUrl::fromLocalFile(gui.endsWith('/') ? gui : gui + '/');

  QString script = resolvePath(TAPP_SCRIPT);
  if (!script.isNull()) {
    QString executable = join(bundlePath_, TSRV_BINARY);
    // Executable and arguments are set together or not at all, so a script without its executable
    // leaves both empty.
    if (entryExists(executable)) {
      serverExecutable_ = executable;
      serverArguments_ = {QStringLiteral("-max-old-space-size=64"), script};
    }
  }

  if (appSupportPath.isEmpty()) {
    TRLog(QStringLiteral("Error requesting NSApplicationSupportDirectory: %1")
              .arg(QStringLiteral("No user data folder is known (HOME and XDG_DATA_HOME are not set)")));
    return;
  }
  QString data = join(appSupportPath, TDATA_FOLDER);
  if (!createDirectory(data)) return;
  appDataPath_ = data;
  QString store = join(data, QStringLiteral("WebStore"));
  if (createDirectory(store)) webStorePath_ = store;
}

std::unique_ptr<TRCfg> TRCfg::forRunningBundle() {
  QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return std::make_unique<TRCfg>(runningBundlePath(), data);
}

void TRCfg::createSearchPaths() {
  QString bundle = QDir::cleanPath(bundlePath_);
  int slash = static_cast<int>(bundle.lastIndexOf('/'));
  // For /opt/Trovia.app the paths are /opt and then /opt/Trovia.app/Contents/Resources, so a part
  // lying beside the bundle wins over the one inside it.
  searchPaths_ = {slash > 0 ? bundle.left(slash) : QStringLiteral("/"), join(bundle, QStringLiteral("Contents/Resources"))};
}

QString TRCfg::resolvePath(const QString &relative) const {
  for (const QString &base : searchPaths_) {
    QString full = join(base, relative);
    if (entryExists(full)) return full;
  }
  return QString();
}

bool TRCfg::createDirectory(const QString &path) {
  std::error_code ec;
  if (std::filesystem::exists(path.toStdString(), ec)) return true;
  std::filesystem::create_directories(path.toStdString(), ec);
  if (ec) {
    TRLog(QStringLiteral("Error creating folder: %1 (%2)").arg(path, QString::fromStdString(ec.message())));
    return false;
  }
  return true;
}

QString TRCfg::runningBundlePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return QString();
  // <bundle>/Contents/Executables/<program>
  return QString::fromStdString(exe.parent_path().parent_path().parent_path().string());
}

QString TRCfg::bundleDisplayName(const QString &bundlePath) {
  std::string name = trovia::bundle::InfoValue(bundlePath.toStdString(), trovia::bundle::kDisplayName);
  // An empty std::string would convert to a QString that is empty but not null, so absence is
  // turned into null here.
  return name.empty() ? QString() : QString::fromStdString(name);
}
