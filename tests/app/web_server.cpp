/*
 * Serves each connection from Qt's event loop: the constructor's handlers gather a request, record
 * it and write the answer that set() stored, so a waiting test must keep that loop running.
 */
#include "web_server.h"

#include <QTcpSocket>

namespace trovia::test {

WebServer::WebServer() : server_(std::make_unique<QTcpServer>()) {
  // Port 0 lets the system pick a free port, which url() reads back.
  server_->listen(QHostAddress::LocalHost, 0);
  QObject::connect(server_.get(), &QTcpServer::newConnection, [this] {
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
      // One buffer per connection, kept between signals because a head may arrive in pieces.
      auto request = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
        *request += socket->readAll();
        if (!request->contains("\r\n\r\n")) return;
        // "GET /probe?x HTTP/1.1" gives "/probe?x": the query is part of the key.
        QString path = QString::fromLatin1(request->split(' ').value(1));
        paths_ << path;
        heads_ << QString::fromLatin1(request->left(request->indexOf("\r\n\r\n")));
        Answer a = answers_.value(path, Answer{404, "missing", {}});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Length: " +
                          QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n";
        if (!a.location.isEmpty()) head += "Location: " + a.location + "\r\n";
        socket->write(head + "\r\n" + a.body);
        // Closes only after the pending bytes are written.
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

void WebServer::set(const QString &path, Answer answer) { answers_[path] = std::move(answer); }

QString WebServer::url(const QString &path) const {
  // The path goes in last, so a "%20" in it is not taken for a place marker.
  return QStringLiteral("http://127.0.0.1:%1%2").arg(server_->serverPort()).arg(path);
}

}  // namespace trovia::test
