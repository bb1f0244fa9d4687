// A small HTTP server on 127.0.0.1 for the application's tests: one answer
// per path (404 for the rest), and a record of what was asked.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <memory>

namespace trovia::test {

class WebServer {
 public:
  struct Answer {
    int status = 200;
    QByteArray body;
    QByteArray location{};  // for redirects
  };
  WebServer();
  void set(const QString &path, Answer answer);
  QString url(const QString &path) const;
  // Requests for `path`; all requests; the paths asked for, in order.
  int requests(const QString &path) const { return paths_.count(path); }
  int requests() const { return static_cast<int>(paths_.size()); }
  const QStringList &paths() const { return paths_; }
  // The request heads (request line and header lines), in order.
  const QStringList &heads() const { return heads_; }

 private:
  std::unique_ptr<QTcpServer> server_;
  QHash<QString, Answer> answers_;
  QStringList paths_;
  QStringList heads_;
};

}  // namespace trovia::test
