// Whether a name under .localhost stays on this machine when a browser
// looks it up.
//
// "Open in Browser" hands the browser the server's private host name,
// trovia-<random>.localhost. Chromium and Firefox (and the browsers built on
// them) answer every such name with the loopback addresses themselves, and
// the server holds both loopback addresses at its port. Other browsers, such
// as those built on WebKitGTK, ask the system's resolver, which on many
// machines asks the network's name server before it answers local names: the
// private name would then leave the machine, and the name server could
// answer with any address, where the one-time token would go. Such a browser
// is not sent the name unless the resolver answers .localhost names itself.
#pragma once

#include <QString>

struct TRBrowserProgram {
  QString id;          // desktop entry, e.g. "chromium.desktop"; empty when none
  QString executable;  // its program, e.g. "/usr/bin/chromium"
};

// The desktop's default program for local web pages (text/html), which is
// what opens the page that hands the token on.
TRBrowserProgram TRDefaultBrowser();

// True for the Chromium and Firefox families, which resolve every name
// under .localhost to the loopback addresses without asking anyone.
bool TRResolvesLocalhostItself(const TRBrowserProgram &browser);

// True when the "hosts:" line of `nsswitchText` (the text of
// /etc/nsswitch.conf) reaches a source that answers .localhost names on this
// machine (myhostname, or systemd-resolved's "resolve") before any source
// that may ask the network.
bool TRSystemKeepsLocalhost(const QString &nsswitchText);

// Both checks for the default browser and the file at `nsswitchPath`.
bool TRLocalhostStaysLocal(const TRBrowserProgram &browser,
                           const QString &nsswitchPath = QStringLiteral("/etc/nsswitch.conf"));
