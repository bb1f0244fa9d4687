/*
 * Builds the updater's settings from a bundle's information file, or gives no value when updates
 * could not be fetched or checked. The feed address and then the public key must pass before the
 * remaining facts are filled in. The install kind comes last, from the bundle's place and owner on
 * disk.
 */
#include "update/TRUpdateSetup.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <sys/stat.h>
#include <unistd.h>

#include "core/TRLog.h"
#include "trovia/bundle.h"
#include "update_sig.h"

namespace {

QString valueOf(const trovia::ini::Map &info, const char *key) {
  return QString::fromStdString(trovia::bundle::ValueOf(info, key));
}

}  // namespace

TRInstallKind TRInstallKindFor(const QString &bundlePath) {
  // The canonical path is compared, so a link that leads to the package's folder counts as the
  // package.
  if (QFileInfo(bundlePath).canonicalFilePath() == QLatin1StringView(TPACKAGE_BUNDLE_PATH))
    return TRInstallKind::Package;
  struct stat st;
  // A bundle that cannot be examined also counts as the package's; swapping folders needs proven
  // ownership.
  if (stat(QFile::encodeName(bundlePath).constData(), &st) != 0 || st.st_uid != geteuid())
    return TRInstallKind::Package;
  return TRInstallKind::Folder;
}

bool TRIsUpdateURLAllowed(const QUrl &url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QLatin1StringView("https")) return true;
  // QHostAddress parses numeric addresses and looks up no names, so the numeric loopback address
  // passes while the name localhost is refused.
  return url.scheme() == QLatin1StringView("http") && QHostAddress(url.host()).isLoopback();
}

std::optional<TRUpdaterSetup> TRUpdaterSetup::forBundle(const QString &bundlePath) {
  if (bundlePath.isEmpty()) return std::nullopt;
  auto info = trovia::bundle::ReadInfo(bundlePath.toStdString());
  if (!info) return std::nullopt;
  TRUpdaterSetup setup;
  setup.feedURL = QUrl(valueOf(*info, SU_FEED_URL_KEY), QUrl::StrictMode);
  if (!TRIsUpdateURLAllowed(setup.feedURL)) {
    if (!setup.feedURL.isEmpty()) TRLog(QStringLiteral("Update feed refused: %1").arg(setup.feedURL.toString()));
    return std::nullopt;
  }
  setup.publicKey = valueOf(*info, SU_PUBLIC_KEY_KEY);
  // Decoding only tests the key's form and length; the setup keeps the base64 text.
  if (!trovia::update::decodeBase64(setup.publicKey.toStdString(), trovia::update::kPublicKeyBytes)) {
    if (!setup.publicKey.isEmpty()) TRLog(QStringLiteral("Update key is not an Ed25519 public key"));
    return std::nullopt;
  }
  setup.appName = valueOf(*info, trovia::bundle::kDisplayName);
  if (setup.appName.isEmpty()) setup.appName = QStringLiteral("Trovia");
  setup.currentVersion = QString::fromStdString(trovia::bundle::VersionOf(*info));
  setup.bundleIdentifier = valueOf(*info, trovia::bundle::kIdentifier);
  setup.bundlePath = bundlePath;
  setup.kind = TRInstallKindFor(bundlePath);
  return setup;
}
