#include "desktop/TRExternalURL.h"

#include <QDesktopServices>
#include <QUrl>

#include "core/TRLog.h"
#include "desktop/TRServerAuth.h"
#include "core/TServer.h"

bool TROpenExternalURL(const TServer &server, QNetworkAccessManager &network, const QUrl &url) {
  // The server's pages name this address for "Open in Browser"; the
  // one-time token is then handed to the browser through a private page.
  if (TRServerAuth::isOpenInBrowserURL(server, url)) {
    TRServerAuth::openInBrowser(server, network);
    return true;
  }
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto")) {
    TRLog(QStringLiteral("Not opening a URL with the scheme \"%1\": %2")
              .arg(scheme, url.toDisplayString(QUrl::RemoveUserInfo)));
    return false;
  }
  return QDesktopServices::openUrl(url);
}
