// File and URL commands: the file chooser, showing a file in the file
// manager, and opening a URL with the user's default application.
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

#include "desktop/TRExternalURL.h"
#include "core/TRFileName.h"
#include "cmd/TRCmdContext.h"
#include "cmd/TRCmdFS.h"
#include "trovia/bus.h"

namespace bus = trovia::bus;

namespace {

// Accepts a folder as well as a file: confirming with a folder selected
// chooses it instead of opening it.
class FileOrFolderDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  void accept() override {
    QStringList chosen = selectedFiles();
    if (chosen.size() == 1 && QFileInfo(chosen.first()).isDir() && fileMode() == ExistingFile) {
      QDialog::accept();
      return;
    }
    QFileDialog::accept();
  }
};

TRCmdResult choose(const QJsonArray &args, QFileDialog::FileMode mode) {
  QString title = args.size() >= 2 ? TRScript::text(args[1], "panel title") : QString();
  FileOrFolderDialog panel;
  panel.setOption(QFileDialog::DontUseNativeDialog);
  panel.setFileMode(mode);
  if (mode == QFileDialog::Directory) panel.setOption(QFileDialog::ShowDirsOnly, false);
  if (!title.isNull()) panel.setWindowTitle(title);
  if (panel.exec() != QDialog::Accepted) return std::nullopt;
  QStringList chosen = panel.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return TRScriptValue(chosen.first());
}

}  // namespace

TRCmdResult TRCmdChooseFile(TRCmdContext &, TRCmdWindow *, const QJsonArray &args) { return choose(args, QFileDialog::ExistingFile); }

TRCmdResult TRCmdChooseFolder(TRCmdContext &, TRCmdWindow *, const QJsonArray &args) { return choose(args, QFileDialog::Directory); }

// Asks the desktop's file manager to show the item selected; without one,
// its folder is opened. The name may be a path or a file URL (see
// TRFileName.h), so that names that are not UTF-8 arrive whole.
TRCmdResult TRCmdRevealFile(TRCmdContext &, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() < 2) return std::nullopt;
  QByteArray path = TRFileNameBytes(TRScript::text(args[1], "path"));
  if (path.isEmpty()) return std::nullopt;
  QUrl folder = TRFileURL(TRParentFolder(path));
  trovia::GObjectPtr<GDBusConnection> session = bus::Shared(bus::BusType::Session, nullptr);
  if (!session) {
    QDesktopServices::openUrl(folder);
    return std::nullopt;
  }
  QByteArray uri = TRFileURL(path).toEncoded();
  const char *uris[] = {uri.constData(), nullptr};
  bus::CallAsync(session.get(),
                 {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                  "ShowItems"},
                 g_variant_new("(^ass)", uris, ""), nullptr, [folder](GVariant *reply, const std::string &) {
                   if (!reply) QDesktopServices::openUrl(folder);
                 });
  return std::nullopt;
}

TRCmdResult TRCmdOpenURL(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() < 2) return std::nullopt;
  QUrl url(TRScript::text(args[1], "URL"), QUrl::StrictMode);
  // Text that is not a URL opens nothing.
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  TROpenExternalURL(app.server(), app.network(), url);
  return std::nullopt;
}
