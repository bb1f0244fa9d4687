// File names as pages carry them. A name is bytes, and not every name is
// UTF-8. The media server keeps each byte that is not part of valid UTF-8
// as a lone surrogate, U+DC80 to U+DCFF, in the text of a path; pages hand
// such paths to the application as file URLs whose bytes are
// percent-escaped (file:///music/caf%E9.mp3), which survive every step of
// the way as plain ASCII. Both forms give the very same bytes back.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// The bytes of the file a page names by a path (in the server's form) or
// by a file URL; empty for a URL of another kind.
QByteArray TRFileNameBytes(const QString &name);
// The folder that holds `path` (bytes), made absolute against the working
// folder.
QByteArray TRParentFolder(const QByteArray &path);
// The file URL of the absolute path `path` (bytes).
QUrl TRFileURL(const QByteArray &path);
