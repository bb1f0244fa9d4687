#include "desktop/TRLocalName.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <gio/gio.h>

#include "trovia/glib_ptr.h"

TRBrowserProgram TRDefaultBrowser() {
  TRBrowserProgram browser;
  trovia::GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type("text/html", FALSE));
  if (!app) return browser;
  if (const char *id = g_app_info_get_id(app.get())) browser.id = QString::fromUtf8(id);
  if (const char *exe = g_app_info_get_executable(app.get())) browser.executable = QString::fromUtf8(exe);
  return browser;
}

bool TRResolvesLocalhostItself(const TRBrowserProgram &browser) {
  // Matched on the program's own name and on the entry's, so that a
  // browser started through a wrapper (a flatpak entry, say) still counts.
  static const QRegularExpression family(
      QStringLiteral("^(chromium|chrome|google-chrome|brave|vivaldi|microsoft-edge|opera|"
                     "firefox|librewolf|waterfox|icecat)"),
      QRegularExpression::CaseInsensitiveOption);
  const QString program = QFileInfo(browser.executable).fileName();
  QString entry = browser.id;
  entry.remove(QRegularExpression(QStringLiteral("\\.desktop$")));
  // Reverse-domain entries ("org.mozilla.firefox", "com.brave.Browser"):
  // the family is in the last part or the one before it.
  const QStringList parts = entry.split(QLatin1Char('.'));
  for (const QString &name : {program, entry, parts.value(parts.size() - 1), parts.value(parts.size() - 2)}) {
    if (!name.isEmpty() && family.match(name).hasMatch()) return true;
  }
  return false;
}

bool TRSystemKeepsLocalhost(const QString &nsswitchText) {
  for (QString line : nsswitchText.split(QLatin1Char('\n'))) {
    line = line.section(QLatin1Char('#'), 0, 0).trimmed();
    if (!line.startsWith(QLatin1String("hosts:"))) continue;
    const QStringList words = line.mid(6).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    bool inAction = false;
    for (const QString &word : words) {
      // "[NOTFOUND=return]" and the like act on the source before them.
      if (word.startsWith(QLatin1Char('['))) inAction = true;
      if (inAction) {
        if (word.endsWith(QLatin1Char(']'))) inAction = false;
        continue;
      }
      if (word == QLatin1String("myhostname") || word == QLatin1String("resolve")) return true;
      // The hosts file names no private name of ours, containers' names
      // are the machine's own, and multicast DNS in its minimal form
      // answers only names under .local.
      if (word == QLatin1String("files") || word == QLatin1String("mymachines") ||
          (word.startsWith(QLatin1String("mdns")) && word.endsWith(QLatin1String("_minimal"))))
        continue;
      return false;  // dns, full mdns, nis, wins...: may ask the network
    }
    return false;
  }
  // Without a hosts line the C library asks DNS first.
  return false;
}

bool TRLocalhostStaysLocal(const TRBrowserProgram &browser, const QString &nsswitchPath) {
  if (TRResolvesLocalhostItself(browser)) return true;
  QFile file(nsswitchPath);
  if (!file.open(QIODevice::ReadOnly)) return false;
  return TRSystemKeepsLocalhost(QString::fromUtf8(file.read(1 << 16)));
}
