// The update feed: an RSS "appcast" whose items describe released versions,
// and the comparison of version texts.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

#include "core/TRError.h"

struct TRAppcastItem {
  QString title;
  QString version;         // the build version compared with ours
  QString displayVersion;  // the version shown to the user
  QUrl downloadURL;        // the enclosure, else the item's link
  QString releaseNotes;    // plain text of the description
  qint64 length = -1;      // the enclosure's announced size in bytes; -1 unknown
  QString edSignature;     // the enclosure's Ed25519 signature, base64
  bool critical = false;   // marked <sparkle:criticalUpdate/>: a fix that must not wait
};

// The items of a feed; no value (and `error` filled) when the text is not a
// well-formed RSS document. Items without a version are left out.
std::optional<QList<TRAppcastItem>> TRParseAppcast(const QByteArray &xml, trovia::Error *error);

// Negative, zero or positive as `a` is older than, equal to or newer than
// `b`. Numbers compare by value ("1.10" after "1.9"), missing trailing
// numbers count as zero ("1.0" equals "1"), and a text part marks a
// pre-release ("1.0b1" before "1.0", "1.0a2" before "1.0b1").
int TRCompareVersions(const QString &a, const QString &b);

// The newest item that is newer than `current`, if any.
std::optional<TRAppcastItem> TRNewestUpdate(const QList<TRAppcastItem> &items, const QString &current);
