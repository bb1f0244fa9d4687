// Access keys of menus and alerts: none used twice, in English and in the
// translations the application ships, and a text's own choice kept.
#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QStringList>

#include "desktop/TRMnemonics.h"

namespace {

QChar keyOf(const QString &text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') { ++i; continue; }
    return text[i + 1].toLower();
  }
  return {};
}

void expectDistinct(const QStringList &marked) {
  QSet<QChar> seen;
  for (const QString &t : marked) {
    QChar k = keyOf(t);
    ASSERT_FALSE(k.isNull()) << qPrintable(marked.join(" | "));
    EXPECT_FALSE(seen.contains(k)) << qPrintable(marked.join(" | "));
    seen.insert(k);
  }
}

// The translation of `text` in a message file of the application, or the
// text itself.
QString translated(const QString &file, const QString &text) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return text;
  for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
    qsizetype eq = line.indexOf(QLatin1String(" = "));
    if (eq > 0 && line.left(eq) == text) return line.mid(eq + 3);
  }
  return text;
}

TEST(Mnemonics, MenusAndAlertsInEveryLanguage) {
  const QStringList tray = {"Trovia Server Running", "Stop Server", "Restart Server", "Open Server Log",
                            "Open in Browser", "Show Trovia", "Preferences\u2026", "About Trovia", "Start at Login",
                            "Quit Trovia"};
  const QStringList quit = {"Keep Server Running", "Cancel", "Stop Server and Quit",
                            "Remember my choice and do not show this message again"};
  const QStringList update = {"Install Update", "Remind Me Later", "Skip This Version"};
  for (const char *lang : {"", "de", "fr"}) {
    for (const QStringList &set : {tray, quit, update}) {
      QStringList texts;
      for (const QString &t : set)
        texts << (*lang ? translated(QStringLiteral(TROVIA_GUI_DIR "/msg/gui_%1.msg").arg(lang), t) : t);
      SCOPED_TRACE(lang);
      expectDistinct(TRWithMnemonics(texts));
    }
  }
}

TEST(Mnemonics, KeepsChosenKeysAndPrefersWordStarts) {
  // "&Tools" keeps T, so "Trovia" takes the next free word start or letter;
  // "&&" is a literal ampersand, not a key.
  QStringList out = TRWithMnemonics({"Trovia", "&Tools", "Save && Quit", "Open Server Log", "Open in Browser"});
  EXPECT_EQ(out, (QStringList{"T&rovia", "&Tools", "&Save && Quit", "&Open Server Log", "Open &in Browser"}));
  // Keys already in use elsewhere are avoided; a text with no free letter
  // stays unmarked.
  EXPECT_EQ(TRWithMnemonics({"ab", "ba"}, {QChar('a')}), (QStringList{"a&b", "ba"}));
}

}  // namespace
