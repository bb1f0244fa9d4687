// The media server lets in only its own user: every request must carry the
// secret the server made for its run, which it keeps in a private file of
// the user's data folder. This interceptor reads that file once the
// server's pid file has been read and adds the secret as a request header
// to the requests for the serving server's origin only; page scripts never
// see it. "Open in Browser" trades it for a one-time token that a plain
// browser hands in.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlRequestInterceptor>

#include <sys/types.h>

#include "core/TRError.h"

class QNetworkAccessManager;
class QUrl;
class TRCfg;
class TROriginPolicy;
class TServer;

class TRServerAuth : public QWebEngineUrlRequestInterceptor {
 public:
  // `server` and `policy` outlive the interceptor.
  TRServerAuth(const TServer &server, const TROriginPolicy &policy, QObject *parent = nullptr);

  void interceptRequest(QWebEngineUrlRequestInfo &info) override;

  // The secret file: <data folder>/Trovia/Server/private/access-key, with
  // the data folder of `cfg`.
  static QString secretPath(const TRCfg &cfg);
  // The secret as the file holds it; empty when there is none that can be
  // trusted (missing, malformed, a link, not the user's, open to others).
  static QByteArray readSecret(const TRCfg &cfg);

  // Asks the serving server for a one-time token, writes the page that
  // hands it to the browser (see writeOpenPage) and opens that page with
  // the desktop's opener. A default browser that would look the server's
  // private name up on the network (TRLocalName.h) gets no token: it is
  // shown the page of writeExplainPage instead. Neither the token nor the
  // browser's host name of the server ever appears on a command line or in
  // an environment: only the page's path does, in a folder no other
  // account can enter.
  // The server is asked through `network`; `server` outlives the request.
  static void openInBrowser(const TServer &server, QNetworkAccessManager &network);
  // True for the address the server's pages name for "Open in Browser"
  // (http://127.0.0.1:<port>/open of the serving server): opening it runs
  // openInBrowser instead of handing it on.
  static bool isOpenInBrowserURL(const TServer &server, const QUrl &url);

  // The folder of the pages: trovia-open (0700) in $XDG_RUNTIME_DIR, or in
  // the data folder of `cfg` without one.
  static QString openPageFolder(const TRCfg &cfg);
  // Writes a page into `folder` (made 0700 when absent; refused when it is
  // a link, someone else's or under a folder others may write) that posts
  // `token` to `action` as soon as a browser shows it. The file is new
  // (0600, never an existing name or a link). Gives its path, or an empty
  // string with `error` filled.
  static QString writeOpenPage(const QString &folder, const QUrl &action, const QByteArray &token, trovia::Error *error);
  // Writes a page into `folder`, made the same way, that tells the user why
  // the library was not opened in the default browser (it would ask the
  // network for the server's private name) and what to change. It holds no
  // token and names no server.
  static QString writeExplainPage(const QString &folder, trovia::Error *error);
  // Removes pages in `folder` older than `ageMs` (the token's lifetime).
  static void removeOldPages(const QString &folder, qint64 ageMs);

 private:
  QByteArray secretFor(pid_t server);

  const TServer &server_;
  const TROriginPolicy &policy_;

  pid_t secretServer_ = 0;
  QByteArray secret_;
};
