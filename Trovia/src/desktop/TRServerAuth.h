// The media server lets in only its own user: every request must carry the
// user's secret, which the server keeps in a private file of the user's
// data folder. This interceptor reads that file and adds the secret as a
// request header to the requests for the running server's origin only;
// page scripts never see it. "Open in Browser" trades it for a one-time
// link that a plain browser can use.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlRequestInterceptor>

#include <sys/types.h>

class TROriginPolicy;
class TServer;

class TRServerAuth : public QWebEngineUrlRequestInterceptor {
 public:
  // `server` and `policy` outlive the interceptor.
  TRServerAuth(const TServer &server, const TROriginPolicy &policy, QObject *parent = nullptr);

  void interceptRequest(QWebEngineUrlRequestInfo &info) override;

  // The secret file: <data folder>/Trovia/Server/private/access-key.
  static QString secretPath();
  // The secret as the file holds it; empty when there is none that can be
  // trusted (missing, malformed, a link, not the user's, open to others).
  static QByteArray readSecret();

  // Asks the running server for a one-time link and opens it with the
  // desktop's URL opener. `server` outlives the request.
  static void openInBrowser(const TServer &server);

 private:
  QByteArray secretFor(pid_t server);

  const TServer &server_;
  const TROriginPolicy &policy_;

  pid_t secretServer_ = 0;
  QByteArray secret_;
};
