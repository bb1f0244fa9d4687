#include "core/TROriginPolicy.h"

#include "core/TServer.h"

TRServerOriginPolicy::TRServerOriginPolicy(const TServer &server, QUrl guiURL) : server_(server) {
  if (guiURL.isLocalFile()) {
    guiFolder_ = guiURL.toLocalFile();
    if (!guiFolder_.endsWith('/')) guiFolder_ += '/';
  }
}

bool TRServerOriginPolicy::isOwnOrigin(const QUrl &initiator, const QUrl &topDocument) const {
  // Only while the server serves: a port it held may be bound by another
  // program (another account's) once it stops or ends.
  if (server_.isServerURL(initiator)) return true;
  if (initiator.scheme() == QLatin1String("file") && topDocument.isLocalFile()) {
    QString path = topDocument.adjusted(QUrl::NormalizePathSegments).toLocalFile();
    return !guiFolder_.isEmpty() && path.startsWith(guiFolder_);
  }
  return false;
}
