/*
 * Turns an RSS feed into update items and picks the one to offer. TRParseAppcast walks the XML and
 * hands each item element to readItem, which cleans every field as it reads it. TRNewestUpdate
 * then compares the items with the running version through TRCompareVersions, which works on the
 * number and word runs made by split. The functions share nothing but the XML reader, and each one
 * that reads an element must leave the reader at that element's end tag.
 */
#include "update/TRAppcast.h"

#include <QXmlStreamReader>

#include <algorithm>

#include "update/TRNotesText.h"

namespace {

constexpr QLatin1StringView kSparkleNS("http://www.andymatuschak.org/xml-namespaces/sparkle");

// Text of an element in the feed's update namespace or without a namespace
// prefix, whatever prefix the feed binds it to.
bool isUpdateName(const QXmlStreamReader &xml, QLatin1StringView name) {
  // Either the namespace or the literal prefix is enough, so a feed that binds "sparkle" to
  // another address is still read. An element with neither, such as a plain "version", does not
  // match.
  return xml.name() == name && (xml.namespaceUri() == kSparkleNS || xml.prefix() == QLatin1StringView("sparkle"));
}

// The longest title or version text kept: the offer shows them, and no
// real one comes near.
constexpr qsizetype kMaxShortText = 200;

// A short text of the feed: one line, without control characters, cut to
// a length the offer can show.
QString shortText(const QString &text) {
  QString out;
  // Reading twice the limit leaves room for blanks that simplified() removes, while a huge text
  // still costs no more than 400 characters.
  for (QChar c : text.left(kMaxShortText * 2)) {
    // A space instead of nothing keeps the words on both sides of a line break or tab apart.
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = u' ';
    out += c;
  }
  out = out.simplified();
  // 199 characters and the ellipsis make exactly the 200 allowed.
  if (out.size() > kMaxShortText) out = out.left(kMaxShortText - 1) + u'\u2026';
  return out;
}

QUrl webURL(const QString &text) {
  // An empty URL is the answer for anything refused; readItem takes it to mean that no address was
  // given.
  QUrl url(text.trimmed(), QUrl::StrictMode);
  // Only web addresses are ever opened from a feed.
  if (!url.isValid() || (url.scheme() != QLatin1StringView("https") && url.scheme() != QLatin1StringView("http")))
    return QUrl();
  return url;
}

// A byte count: digits only, else unknown.
qint64 parseLength(QStringView text) {
  text = text.trimmed();
  // The digit check turns away signs, which toLongLong would accept: "+5" and "-5" both give -1. A
  // number too large for 64 bits clears ok in the conversion and gives -1 too.
  bool ok = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
  qint64 n = ok ? text.toLongLong(&ok) : -1;
  return ok ? n : -1;
}

// Expects the reader on the item's start tag and leaves it on the end tag. Each branch has to
// consume its whole child element, because the loop stops at the first end tag it meets and would
// otherwise drop the remaining children. On malformed XML it returns a half-filled item, which
// TRParseAppcast discards with the rest.
TRAppcastItem readItem(QXmlStreamReader &xml) {
  TRAppcastItem item;
  QUrl link;
  while (xml.readNextStartElement()) {
    // The plain RSS names must have no namespace, so that a title from some other feed extension
    // does not replace the item's own.
    if (xml.name() == QLatin1StringView("title") && xml.namespaceUri().isEmpty()) {
      item.title = shortText(xml.readElementText(QXmlStreamReader::IncludeChildElements));
    } else if (xml.name() == QLatin1StringView("link") && xml.namespaceUri().isEmpty()) {
      link = webURL(xml.readElementText(QXmlStreamReader::IncludeChildElements));
    } else if (xml.name() == QLatin1StringView("description") && xml.namespaceUri().isEmpty()) {
      item.releaseNotes = TRNotesText(xml.readElementText(QXmlStreamReader::IncludeChildElements)).trimmed();
    } else if (isUpdateName(xml, QLatin1StringView("version"))) {
      item.version = shortText(xml.readElementText(QXmlStreamReader::IncludeChildElements));
    } else if (isUpdateName(xml, QLatin1StringView("shortVersionString"))) {
      item.displayVersion = shortText(xml.readElementText(QXmlStreamReader::IncludeChildElements));
    } else if (isUpdateName(xml, QLatin1StringView("criticalUpdate"))) {
      item.critical = true;
      xml.skipCurrentElement();
    } else if (xml.name() == QLatin1StringView("enclosure")) {
      // Versions may stand in elements or in enclosure attributes. The attributes fill only empty
      // fields, while a later element overwrites them, so a non-empty element wins in either
      // order.
      for (const QXmlStreamAttribute &a : xml.attributes()) {
        bool update = a.namespaceUri() == kSparkleNS || a.prefix() == QLatin1StringView("sparkle");
        if (a.name() == QLatin1StringView("url") && a.namespaceUri().isEmpty())
          item.downloadURL = webURL(a.value().toString());
        else if (update && a.name() == QLatin1StringView("version") && item.version.isEmpty())
          item.version = shortText(a.value().toString());
        else if (update && a.name() == QLatin1StringView("shortVersionString") && item.displayVersion.isEmpty())
          item.displayVersion = shortText(a.value().toString());
        else if ((update || a.namespaceUri().isEmpty()) && a.name() == QLatin1StringView("edSignature"))
          item.edSignature = a.value().toString().trimmed();
        else if (a.name() == QLatin1StringView("length") && a.namespaceUri().isEmpty())
          item.length = parseLength(a.value());
      }
      xml.skipCurrentElement();
    } else {
      xml.skipCurrentElement();
    }
  }
  // The link also steps in when the enclosure's address was refused by webURL.
  if (item.downloadURL.isEmpty()) item.downloadURL = link;
  if (item.displayVersion.isEmpty()) item.displayVersion = item.version;
  return item;
}

// A version text split into its runs: numbers, words and separators.
struct Part {
  enum Kind { Number, Word, Separator } kind;
  QString text;
};

// "1.0b12" becomes 1, 0, b, 12. Separators stay in the list during the loop so that "1.2" does not
// run together into 12, and are removed at the end.
QList<Part> split(const QString &v) {
  QList<Part> parts;
  for (QChar c : v) {
    Part::Kind kind = c.isDigit() ? Part::Number : c.isLetter() ? Part::Word : Part::Separator;
    if (!parts.isEmpty() && parts.last().kind == kind && kind != Part::Separator)
      parts.last().text += c;
    else
      parts.push_back({kind, QString(c)});
  }
  // Separators only delimit; numbers and words carry the order.
  parts.removeIf([](const Part &p) { return p.kind == Part::Separator; });
  return parts;
}

int compareNumbers(QString a, QString b) {
  while (a.size() > 1 && a.front() == QLatin1Char('0')) a.remove(0, 1);
  while (b.size() > 1 && b.front() == QLatin1Char('0')) b.remove(0, 1);
  // Without leading zeros the number with more digits is larger, and equal lengths sort as text.
  // Nothing is converted, so no run of digits can overflow: "010" against "9" becomes "10" against
  // "9" and is larger by length.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool isZero(const Part &p) { return p.kind == Part::Number && compareNumbers(p.text, QStringLiteral("0")) == 0; }

}  // namespace

int TRCompareVersions(const QString &a, const QString &b) {
  QList<Part> pa = split(a), pb = split(b);
  qsizetype n = std::min(pa.size(), pb.size());
  for (qsizetype i = 0; i < n; ++i) {
    const Part &x = pa[i], &y = pb[i];
    // In "1.0.1" against "1.0b1" the third parts are 1 and b, so the first is newer.
    if (x.kind != y.kind) return x.kind == Part::Number ? 1 : -1;  // a release beats a pre-release
    int c = x.kind == Part::Number ? compareNumbers(x.text, y.text) : x.text.compare(y.text, Qt::CaseInsensitive);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // The longer one decides by what it has more: a word makes it a
  // pre-release of the shorter, a non-zero number a later version.
  const QList<Part> &longer = pa.size() > pb.size() ? pa : pb;
  // The sign is the result if the longer version is the newer one. With equal lengths the loop
  // below does not run and the sign is unused.
  int sign = pa.size() > pb.size() ? 1 : -1;
  for (qsizetype i = n; i < longer.size(); ++i) {
    if (longer[i].kind == Part::Word) return -sign;
    if (!isZero(longer[i])) return sign;
  }
  return 0;
}

std::optional<QList<TRAppcastItem>> TRParseAppcast(const QByteArray &text, trovia::Error *error) {
  QXmlStreamReader xml(text);
  QList<TRAppcastItem> items;
  bool sawRss = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1StringView("rss")) {
      sawRss = true;
    } else if (xml.name() == QLatin1StringView("item") && sawRss) {
      // This moves the reader past the whole item, so the loop goes on with whatever follows it.
      TRAppcastItem item = readItem(xml);
      if (!item.version.isEmpty()) items.push_back(std::move(item));
    }
  }
  // The loop also ends on a parse error, so the check comes after it. An error late in the feed
  // discards the items already read.
  if (xml.hasError() || !sawRss) {
    TRSetErrorText(error, xml.hasError() ? QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString())
                                         : QStringLiteral("not an RSS feed"));
    return std::nullopt;
  }
  return items;
}

std::optional<TRAppcastItem> TRNewestUpdate(const QList<TRAppcastItem> &items, const QString &current) {
  std::optional<TRAppcastItem> best;
  for (const TRAppcastItem &item : items) {
    if (TRCompareVersions(item.version, current) <= 0) continue;
    // The feed may list its items in any order. Among versions that compare equal, such as "1.0"
    // and "1", the first one listed stays.
    if (!best || TRCompareVersions(item.version, best->version) > 0) best = item;
  }
  return best;
}
