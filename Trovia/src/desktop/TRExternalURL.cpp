#include "TRExternalURL.h"

#include <QDesktopServices>
#include <QUrl>

#include "TRLog.h"

bool TROpenExternalURL(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto")) {
    TRLog(QStringLiteral("Not opening a URL with the scheme \"%1\": %2")
              .arg(scheme, url.toDisplayString(QUrl::RemoveUserInfo)));
    return false;
  }
  return QDesktopServices::openUrl(url);
}
