#include "desktop/TRMnemonics.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace {

// The letter a text marks (lower case), or a null character.
QChar markedLetter(const QString &text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) continue;
    if (text[i + 1] == QLatin1Char('&')) {
      ++i;  // "&&" is a literal ampersand
      continue;
    }
    return text[i + 1].toLower();
  }
  return {};
}

// `text` with a free letter marked, that letter added to `taken`.
QString mark(const QString &text, QSet<QChar> &taken) {
  if (QChar c = markedLetter(text); !c.isNull()) {
    taken.insert(c);
    return text;
  }
  auto freeAt = [&](qsizetype i) { return text[i].isLetterOrNumber() && !taken.contains(text[i].toLower()); };
  qsizetype pick = -1;
  for (qsizetype i = 0; i < text.size() && pick < 0; ++i)
    if ((i == 0 || !text[i - 1].isLetterOrNumber()) && freeAt(i)) pick = i;
  for (qsizetype i = 0; i < text.size() && pick < 0; ++i)
    if (freeAt(i)) pick = i;
  if (pick < 0) return text;
  taken.insert(text[pick].toLower());
  QString out = text;
  out.insert(pick, QLatin1Char('&'));
  return out;
}

// The texts an entry had when it was last marked, by entry.
constexpr char kMarked[] = "trMnemonicText";

void markMenu(QMenu *menu) {
  // Entries already marked by us keep their letters; new or changed ones
  // take the letters still free.
  QSet<QChar> taken;
  QList<QAction *> fresh;
  for (QAction *a : menu->actions()) {
    if (a->isSeparator() || a->text().isEmpty()) continue;
    if (a->property(kMarked).toString() == a->text() || !markedLetter(a->text()).isNull())
      taken.insert(markedLetter(a->text()));
    else
      fresh << a;
  }
  for (QAction *a : fresh) {
    QString text = mark(a->text(), taken);
    a->setProperty(kMarked, text);
    a->setText(text);
  }
}

}  // namespace

QStringList TRWithMnemonics(const QStringList &texts, QSet<QChar> taken) {
  // Texts that name their own letter go first, so that the others avoid it.
  for (const QString &t : texts)
    if (QChar c = markedLetter(t); !c.isNull()) taken.insert(c);
  QStringList out;
  for (const QString &t : texts) out << mark(t, taken);
  return out;
}

void TRAssignMnemonics(QMenu *menu) {
  markMenu(menu);
  // Later entries and changed texts are marked as they come; marking
  // changes the text again, which then matches and ends there.
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { markMenu(menu); });
  for (QAction *a : menu->actions())
    QObject::connect(a, &QAction::changed, menu, [menu, a] {
      if (!a->text().isEmpty() && a->property(kMarked).toString() != a->text()) markMenu(menu);
    });
}

void TRAssignMnemonics(QMenuBar *bar) {
  QSet<QChar> taken;
  QList<QAction *> menus = bar->actions();
  QStringList titles;
  for (QAction *a : menus) titles << a->text();
  titles = TRWithMnemonics(titles);
  for (qsizetype i = 0; i < menus.size(); ++i) {
    menus[i]->setText(titles[i]);
    if (QMenu *menu = menus[i]->menu()) {
      menu->setTitle(titles[i]);
      TRAssignMnemonics(menu);
    }
  }
}

void TRAssignMnemonics(QMessageBox *box) {
  QList<QAbstractButton *> controls;
  for (QAbstractButton *b : box->buttons()) controls << b;
  if (box->checkBox()) controls << box->checkBox();
  QStringList texts;
  for (QAbstractButton *b : controls) texts << b->text();
  texts = TRWithMnemonics(texts);
  for (qsizetype i = 0; i < controls.size(); ++i) controls[i]->setText(texts[i]);
}
