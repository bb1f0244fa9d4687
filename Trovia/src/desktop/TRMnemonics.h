// Access keys (mnemonics) for menus and alerts: each entry of a menu, and
// each button and the checkbox of an alert, gets one letter, marked with
// '&', that no other entry of the same menu or alert has. A text that
// already names its letter keeps it; the others take the first free letter
// that starts a word, else any free letter, so that translated texts get
// keys of their own too. Menus keep their keys when an entry's text
// changes later (Start Server / Stop Server).
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class QMenu;
class QMenuBar;
class QMessageBox;

// The texts with a letter marked in each, none used twice and none in
// `taken` (lower case). A text without a free letter is left unmarked.
QStringList TRWithMnemonics(const QStringList &texts, QSet<QChar> taken = {});

// Marks the entries of `menu` now and whenever one's text changes.
void TRAssignMnemonics(QMenu *menu);
// Marks the menus of `bar` (their titles) and the entries of each.
void TRAssignMnemonics(QMenuBar *bar);
// Marks the buttons and the checkbox of `box`; call after adding them.
void TRAssignMnemonics(QMessageBox *box);
