/*
 * Reduces HTML release notes to plain text. TRNotesText scans the input and sorts each tag with
 * tagName, isHidden and isBlock; text and decoded entities go one character at a time to a Writer.
 * The Writer holds spaces and line breaks back until a visible character follows, so the result
 * neither starts nor ends with them.
 */
#include "update/TRNotesText.h"

#include <QHash>

namespace {

// Elements that begin or end a line of their own.
bool isBlock(QStringView tag) {
  static const QStringView blocks[] = {u"p",  u"div", u"br", u"li", u"ul", u"ol", u"h1",         u"h2",
                                       u"h3", u"h4",  u"h5", u"h6", u"tr", u"pre", u"blockquote", u"hr"};
  for (QStringView b : blocks)
    if (tag.compare(b, Qt::CaseInsensitive) == 0) return true;
  return false;
}

// Elements whose content is never text to read.
bool isHidden(QStringView tag) {
  return tag.compare(u"script", Qt::CaseInsensitive) == 0 || tag.compare(u"style", Qt::CaseInsensitive) == 0 ||
         tag.compare(u"head", Qt::CaseInsensitive) == 0 || tag.compare(u"title", Qt::CaseInsensitive) == 0;
}

// The character an entity stands for ("amp", "#38", "#x26"); null when unknown.
QChar entity(QStringView name) {
  static const QHash<QString, QChar> named = {
      {QStringLiteral("amp"), u'&'},       {QStringLiteral("lt"), u'<'},          {QStringLiteral("gt"), u'>'},
      {QStringLiteral("quot"), u'"'},      {QStringLiteral("apos"), u'\''},       {QStringLiteral("nbsp"), u' '},
      {QStringLiteral("hellip"), u'\u2026'}, {QStringLiteral("mdash"), u'\u2014'}, {QStringLiteral("ndash"), u'\u2013'},
      {QStringLiteral("rsquo"), u'\u2019'}, {QStringLiteral("lsquo"), u'\u2018'}, {QStringLiteral("rdquo"), u'\u201d'},
      {QStringLiteral("ldquo"), u'\u201c'}, {QStringLiteral("bull"), u'\u2022'},  {QStringLiteral("copy"), u'\u00a9'}};
  if (name.startsWith(u'#')) {
    bool ok = false;
    // "#x26" is read as hexadecimal 26 and gives 38, the ampersand, just as "#38" does. A lone "#"
    // leaves no digits, so the conversion fails and the entity counts as unknown.
    uint code = name.size() > 1 && (name[1] == u'x' || name[1] == u'X') ? name.mid(2).toUInt(&ok, 16)
                                                                         : name.mid(1).toUInt(&ok, 10);
    // Only characters of the basic plane that are not controls.
    if (!ok || code > 0xffff || code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0xd800 && code < 0xe000))
      return QChar();
    return QChar(static_cast<char16_t>(code));
  }
  return named.value(name.toString(), QChar());
}

// The tag's name, without "/" and attributes.
QStringView tagName(QStringView tag) {
  // "/p" gives "p", "br/" gives "br" and "h1 class=x" gives "h1".
  if (tag.startsWith(u'/')) tag = tag.mid(1);
  qsizetype end = 0;
  while (end < tag.size() && (tag[end].isLetterOrNumber())) ++end;
  return tag.left(end);
}

// Collects the output and remembers the gap still owed before the next visible character. out_
// grows only in text() and take(); the other methods just change what is pending.
class Writer {
 public:
  void text(QChar c) {
    if (c.isSpace()) {
      space_ = !out_.isEmpty();
      return;
    }
    // This has to follow the space test, since tabs and newlines are control characters too and
    // would vanish instead of separating words.
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return;
    if (breaks_ > 0) {
      // A pending break takes the place of a pending space, so no line starts with a blank.
      out_ += QString(std::min(breaks_, 2), u'\n');
    } else if (space_) {
      out_ += u' ';
    }
    breaks_ = 0;
    space_ = false;
    out_ += c;
  }
  // A line break before what comes next (two for a paragraph).
  void lineBreak(int count = 1) {
    // Requests do not add up: a closing and an opening paragraph tag ask for two breaks each and
    // get two, not four.
    if (!out_.isEmpty()) breaks_ = std::max(breaks_, count);
    space_ = false;
  }
  void bullet() {
    lineBreak();
    text(u'\u2022');
    // The space is only pending, so an empty list item leaves a bare bullet without a trailing
    // blank.
    space_ = true;
  }
  bool full() const { return out_.size() >= kNotesMaxText; }
  QString take() {
    // One write can add two breaks and a character, so the text may pass the limit, from 3999 to
    // 4002 for instance, before full() stops the loop.
    if (out_.size() > kNotesMaxText) {
      out_.truncate(kNotesMaxText - 1);
      out_ += u'\u2026';
    }
    return std::move(out_);
  }

 private:
  QString out_;
  int breaks_ = 0;
  bool space_ = false;
};

}  // namespace

QString TRNotesText(QStringView html) {
  // Must be noted before the next line shortens the view.
  const bool cut = html.size() > kNotesMaxInput;
  html = html.left(kNotesMaxInput);
  Writer out;
  int hidden = 0;  // depth of script and style elements
  for (qsizetype i = 0; i < html.size() && !out.full();) {
    QChar c = html[i];
    if (c == u'<') {
      qsizetype end = html.indexOf(u'>', i + 1);
      if (end < 0) break;  // an unfinished tag ends the notes
      QStringView tag = html.mid(i + 1, end - i - 1);
      i = end + 1;
      if (tag.startsWith(u'!') || tag.startsWith(u'?')) continue;  // comment, doctype
      QStringView name = tagName(tag);
      bool closing = tag.startsWith(u'/');
      if (isHidden(name)) {
        // The floor at zero keeps a stray closing tag from hiding or unbalancing what follows.
        hidden = closing ? std::max(0, hidden - 1) : hidden + 1;
      } else if (hidden == 0 && name.compare(u"li", Qt::CaseInsensitive) == 0 && !closing) {
        out.bullet();
      } else if (hidden == 0 && name.compare(u"p", Qt::CaseInsensitive) == 0) {
        // Both the opening and the closing tag land here. A closing list item falls through to the
        // single break below.
        out.lineBreak(2);
      } else if (hidden == 0 && isBlock(name)) {
        out.lineBreak();
      }
      continue;
    }
    if (hidden > 0) {
      ++i;
      continue;
    }
    if (c == u'&') {
      qsizetype end = html.indexOf(u';', i + 1);
      // Shuts out a missing semicolon (-1), an empty name and names over nine characters.
      if (end > i + 1 && end - i <= 10) {
        QChar e = entity(html.mid(i + 1, end - i - 1));
        if (!e.isNull()) {
          // The decoded character goes straight to the output and is not scanned again, so an
          // escaped "<" is shown as text and never opens a tag.
          out.text(e);
          i = end + 1;
          continue;
        }
      }
    }
    // An ampersand that starts no known entity arrives here and is kept as it stands.
    out.text(c);
    ++i;
  }
  if (cut) out.text(u'\u2026');
  return out.take();
}
