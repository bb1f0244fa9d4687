// Handing a URL from a page to the user's default application.
#pragma once

class QNetworkAccessManager;
class QUrl;
class TServer;

// Opens `url` with the desktop's URL opener when its scheme is http, https
// or mailto; any other scheme (file, a desktop handler's own, a command
// scheme) is ignored and logged, since the text comes from web content.
// True when it was handed on. The "Open in Browser" address of `server`
// opens the library in the browser instead, asking the server through
// `network`.
bool TROpenExternalURL(const TServer &server, QNetworkAccessManager &network, const QUrl &url);
