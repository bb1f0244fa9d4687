// What the updater knows of the installation it updates: the settings it
// keeps, the bundle's facts, and how the bundle was installed.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// Settings of the updater in the application's preferences.
inline constexpr const char *SU_AUTO_CHECK_PREF = "SUEnableAutomaticChecks";
inline constexpr const char *SU_INTERVAL_PREF = "SUScheduledCheckInterval";
inline constexpr const char *SU_LAST_CHECK_PREF = "SULastCheckTime";
inline constexpr const char *SU_SKIPPED_PREF = "SUSkippedVersion";
// Bundle information keys.
inline constexpr const char *SU_FEED_URL_KEY = "SUFeedURL";
inline constexpr const char *SU_PUBLIC_KEY_KEY = "SUPublicEDKey";

// How the running bundle was installed, which decides how an update is put
// in place: through the system's package tools with an administrator's
// consent, or by swapping folders in a place the user owns.
enum class TRInstallKind { Package, Folder };

// The folder where the package installs the bundle.
inline constexpr const char *TPACKAGE_BUNDLE_PATH = "/opt/Trovia";

// A bundle owned by someone else (root, for the package) or at the
// package's place is the package's; one the user owns is the user's.
TRInstallKind TRInstallKindFor(const QString &bundlePath);

// Whether updates may be fetched from `url`: https, or http on the
// loopback address.
bool TRIsUpdateURLAllowed(const QUrl &url);

// What the updater needs to know about the running installation.
struct TRUpdaterSetup {
  QUrl feedURL;
  QString appName;
  QString currentVersion;
  QString bundleIdentifier;
  QString publicKey;  // base64 Ed25519 public key
  QString bundlePath;
  TRInstallKind kind = TRInstallKind::Folder;

  // From a bundle's information file; no value when it names no feed, the
  // feed is not allowed, or there is no valid public key.
  static std::optional<TRUpdaterSetup> forBundle(const QString &bundlePath);
};
