// Prints, for release notes nested ever deeper, the time the updater's
// feed reader takes (the application's thread is held that long) and the
// time Qt's rich-text reader (QTextDocumentFragment::fromHtml, the peer)
// takes for the same notes, then the time for the largest feed there can
// be (4 MiB of nested notes). The target: under 100 ms for every feed.
//
//   bench_update_feed [--peer-up-to DEPTH]   (default 16000)
#include <QApplication>
#include <QElapsedTimer>
#include <QTextDocumentFragment>

#include <cstdio>
#include <cstring>
#include <string>

#include "update/TRAppcast.h"
#include "core/TRError.h"

namespace {

QByteArray feedWithNotes(const QByteArray &notes) {
  return "<?xml version='1.0'?><rss version='2.0' "
         "xmlns:sparkle='http://www.andymatuschak.org/xml-namespaces/sparkle'><channel><item>"
         "<sparkle:version>2.0.0</sparkle:version><description><![CDATA[" +
         notes +
         "]]></description><enclosure url='https://example.org/a.deb' length='1000' sparkle:edSignature='AAAA'/>"
         "</item></channel></rss>";
}

double ms(const QElapsedTimer &t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

double ours(const QByteArray &feed) {
  QElapsedTimer t;
  t.start();
  trovia::Error error;
  auto items = TRParseAppcast(feed, &error);
  double took = ms(t);
  if (!items || items->size() != 1) std::fprintf(stderr, "feed not read: %s\n", qPrintable(TRErrorText(error)));
  return took;
}

double peer(const QByteArray &notes) {
  QElapsedTimer t;
  t.start();
  QString text = QTextDocumentFragment::fromHtml(QString::fromUtf8(notes)).toPlainText();
  double took = ms(t);
  if (text.isEmpty()) std::fprintf(stderr, "peer read nothing\n");
  return took;
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int peerUpTo = 16000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--peer-up-to") == 0) peerUpTo = std::stoi(argv[i + 1]);

  std::printf("%10s %12s %12s %8s\n", "depth", "ours ms", "peer ms", "ratio");
  for (int depth : {2000, 4000, 8000, 16000, 800000}) {
    QByteArray notes = "<p>Faster folder scans.</p>" + QByteArray("<div>").repeated(depth);
    double a = ours(feedWithNotes(notes));
    if (depth <= peerUpTo) {
      double b = peer(notes);
      std::printf("%10d %12.2f %12.2f %8.1f\n", depth, a, b, b / a);
    } else {
      std::printf("%10d %12.2f %12s %8s\n", depth, a, "-", "-");
    }
  }
  // The largest feed the updater accepts, of nested notes only.
  QByteArray largest = feedWithNotes(QByteArray("<div>").repeated(4 * 1024 * 1024 / 5 - 100));
  std::printf("largest feed (%lld bytes): %.2f ms (target: under 100 ms)\n", static_cast<long long>(largest.size()),
              ours(largest));
  return 0;
}
