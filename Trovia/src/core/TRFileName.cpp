/*
 * Turns names sent by pages into file path bytes and such bytes back into file URLs, keeping to
 * bytes since decoding a name that is not UTF-8 as text would lose some of them.
 */
#include "core/TRFileName.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace {

bool isEscapedByte(QChar c) { return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF; }

bool isUtf8(const QByteArray &bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion to QString is what runs the decoder, so hasError has an answer only after it.
  QString ignored = decoder(bytes);
  return !decoder.hasError();
}

}  // namespace

QByteArray TRFileNameBytes(const QString &name) {
  if (name.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
    QUrl url(name, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile()) return QByteArray();
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  }
  QByteArray bytes;
  qsizetype plain = 0;
  for (qsizetype i = 0; i < name.size(); ++i) {
    // For caf, U+DCE9, .mp3 the loop adds caf, then 0xDCE9 - 0xDC00 = 0xE9, and leaves .mp3 to the
    // last line.
    if (!isEscapedByte(name[i])) continue;
    bytes += name.mid(plain, i - plain).toUtf8();
    bytes += static_cast<char>(name[i].unicode() - 0xDC00);
    plain = i + 1;
  }
  return bytes + name.mid(plain).toUtf8();
}

QByteArray TRParentFolder(const QByteArray &path) {
  QByteArray absolute = path.startsWith('/') ? path : QFile::encodeName(QDir::currentPath()) + '/' + path;
  while (absolute.size() > 1 && absolute.endsWith('/')) absolute.chop(1);
  qsizetype slash = absolute.lastIndexOf('/');
  // /music/a gives /music; /a, with its slash at 0, gives /.
  return slash <= 0 ? QByteArray("/") : absolute.left(slash);
}

QUrl TRFileURL(const QByteArray &path) {
  // A name that is UTF-8 takes Qt's own form, which compares equal with
  // every other URL Qt makes for it.
  if (isUtf8(path)) return QUrl::fromLocalFile(QString::fromUtf8(path));
  QUrl url;
  url.setScheme(QStringLiteral("file"));
  url.setPath(QString::fromLatin1(path.toPercentEncoding("/")), QUrl::TolerantMode);
  return url;
}
