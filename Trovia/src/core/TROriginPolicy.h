// Which pages are the application's own, and so may call the script bridge:
// the media server's loopback origin while the server runs, and pages of
// the local user-interface folder.
#pragma once

#include <QUrl>

class TServer;

class TROriginPolicy {
 public:
  virtual ~TROriginPolicy() = default;
  // `initiator` is the origin of the calling frame, `topDocument` the URL of
  // the page the frame belongs to.
  virtual bool isOwnOrigin(const QUrl &initiator, const QUrl &topDocument) const = 0;
};

// The policy of the running application, bound to its server controller and
// its user-interface folder.
class TRServerOriginPolicy : public TROriginPolicy {
 public:
  // `guiURL` is the file URL of the user-interface folder (ending in "/"),
  // or empty when there is none.
  TRServerOriginPolicy(const TServer &server, QUrl guiURL);
  bool isOwnOrigin(const QUrl &initiator, const QUrl &topDocument) const override;
  const TServer &server() const { return server_; }

 private:
  const TServer &server_;
  QString guiFolder_;
};
