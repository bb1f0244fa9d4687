#include "desktop/TRAutostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace TRAutostart {

QString entryPath() {
  // XDG_CONFIG_HOME when set and absolute, else ~/.config.
  QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return config + QStringLiteral("/autostart/") + QLatin1String(kEntryName);
}

bool enabled() {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly)) return false;
  bool inEntry = false;
  while (!file.atEnd()) {
    QString line = QString::fromUtf8(file.readLine()).trimmed();
    // A header starts a new group, and keys count only inside the main one, so Hidden=true in
    // another group does not switch the entry off.
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    QString key = line.section(QLatin1Char('='), 0, 0).trimmed();
    // Takes everything after the first equals sign, so a value with further equals signs stays
    // whole.
    QString value = line.section(QLatin1Char('='), 1).trimmed();
    if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
    if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")) return false;
  }
  return true;
}

QString quoteExec(const QString &program) {
  // Reserved characters make the argument a quoted one; inside quotes `"`,
  // backquote, `$` and backslash are escaped with a backslash. In the key's
  // string value every backslash is then doubled.
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = false;
  for (QChar c : program) quote |= reserved.contains(c);
  QString arg = program;
  if (quote) {
    QString out = QStringLiteral("\"");
    for (QChar c : program) {
      if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
        out += QLatin1Char('\\');
      out += c;
    }
    arg = out + QLatin1Char('"');
  }
  // A literal percent sign is written twice.
  arg.replace(QLatin1Char('%'), QStringLiteral("%%"));
  // Runs after the quoting so that the backslashes added there are doubled too: /opt/a b$ first
  // becomes "/opt/a b\$" and then "/opt/a b\\$".
  arg.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  return arg;
}

QString entryText(const QString &program) {
  // The path goes in through a single arg() call, so percent signs inside it are not taken for
  // place markers.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Trovia\n"
             "Comment=Media server for your home network\n"
             "Exec=%1 --hidden\n"
             "Icon=com.trovia.Trovia\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(quoteExec(program));
}

bool setEnabled(bool on, const QString &program, trovia::Error *error) {
  QString path = entryPath();
  auto fail = [&](const QString &why) {
    TRSetErrorText(error, why);
    return false;
  };
  if (!on) {
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    return fail(QStringLiteral("Cannot remove %1").arg(path));
  }
  QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) return fail(QStringLiteral("Cannot create the folder %1").arg(folder));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return fail(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  file.write(entryText(program).toUtf8());
  if (!file.commit()) return fail(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  return true;
}

}  // namespace TRAutostart
