// File and URL commands: the file chooser, showing a file in the file
// manager, and opening a URL with the user's default application.
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

#include <gio/gio.h>

#include <memory>

#include "TRExternalURL.h"
#include "cmd/TRCmd.h"
#include "trovia/glib_ptr.h"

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

TRCmdResult chooseFile(TRWindow *, const QJsonArray &args) { return choose(args, QFileDialog::ExistingFile); }

TRCmdResult chooseFolder(TRWindow *, const QJsonArray &args) { return choose(args, QFileDialog::Directory); }

// Asks the desktop's file manager to show the item selected; without one,
// its folder is opened.
void onShowItemsAnswered(GObject *bus, GAsyncResult *result, gpointer folder) {
  trovia::GCharPtr owned(static_cast<char *>(folder));
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_error_free(error);
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromUtf8(owned.get())));
}

TRCmdResult revealFile(TRWindow *, const QJsonArray &args) {
  if (args.size() < 2) return std::nullopt;
  QString path = TRScript::text(args[1], "path");
  QUrl url = QUrl::fromLocalFile(path);
  QByteArray folder = QFileInfo(path).absolutePath().toUtf8();
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromUtf8(folder)));
    return std::nullopt;
  }
  const char *uris[] = {nullptr, nullptr};
  QByteArray uri = url.toEncoded();
  uris[0] = uri.constData();
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShowItemsAnswered, g_strdup(folder.constData()));
  g_object_unref(bus);
  return std::nullopt;
}

TRCmdResult openURL(TRWindow *, const QJsonArray &args) {
  if (args.size() < 2) return std::nullopt;
  QUrl url(TRScript::text(args[1], "URL"), QUrl::StrictMode);
  // Text that is not a URL opens nothing.
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  TROpenExternalURL(url);
  return std::nullopt;
}

}  // namespace

TR_CMD_REGISTER(chooseFile, chooseFile)
TR_CMD_REGISTER(chooseFolder, chooseFolder)
TR_CMD_REGISTER(revealFile, revealFile)
TR_CMD_REGISTER(openURL, openURL)
