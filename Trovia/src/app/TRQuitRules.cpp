/*
 * Decides what happens to the server at quit, from saved settings or from a modal question. Both
 * functions share two preferences: one says whether to skip the question, the other holds the
 * choice, 0 for Stop and 1 for Keep.
 */
#include "app/TRQuitRules.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include "desktop/TRAlert.h"
#include "desktop/TRAppIcons.h"
#include "desktop/TRMnemonics.h"
#include "trovia/msg.h"

namespace {

QString trq(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

}  // namespace

std::optional<TRServerAtQuit> TRSavedServerAtQuit() {
  QSettings settings;
  if (!settings.value(QUIT_QUIET_PREF, false).toBool()) return std::nullopt;
  // A missing mode reads as 0 and so means Stop; any other number means Keep.
  return settings.value(QUIT_MODE_PREF, 0).toInt() == 0 ? TRServerAtQuit::Stop : TRServerAtQuit::Keep;
}

TRServerAtQuit TRAskServerAtQuit() {
  QMessageBox box;
  box.setWindowTitle(TRAlertTitle());
  box.setIconPixmap(TRAppIconPixmap(64));
  box.setText(trq("Quit Trovia?"));
  box.setInformativeText(trq("The server can keep running after Trovia quits, so that your library stays available to your other devices."));
  auto *remember = new QCheckBox(trq("Remember my choice and do not show this message again"));
  box.setCheckBox(remember);
  // One role for all three keeps them in the order given.
  QPushButton *keep = box.addButton(trq("Keep Server Running"), QMessageBox::ActionRole);
  QPushButton *cancel = box.addButton(trq("Cancel"), QMessageBox::ActionRole);
  QPushButton *quitAll = box.addButton(trq("Stop Server and Quit"), QMessageBox::ActionRole);
  quitAll->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  box.setDefaultButton(keep);
  // With three buttons of the action role Qt finds no escape button itself, and Escape or closing
  // the box would do nothing.
  box.setEscapeButton(cancel);
  TRAssignMnemonics(&box);
  box.exec();

  QAbstractButton *answer = box.clickedButton();
  // Leaves before the box is looked at, so a ticked box is not remembered together with Cancel.
  if (answer != keep && answer != quitAll) return TRServerAtQuit::Cancel;
  if (remember->isChecked()) {
    QSettings settings;
    settings.setValue(QUIT_QUIET_PREF, true);
    settings.setValue(QUIT_MODE_PREF, answer == quitAll ? 0 : 1);
    // Writes the choice out now, as the application may be about to end.
    settings.sync();
  }
  return answer == quitAll ? TRServerAtQuit::Stop : TRServerAtQuit::Keep;
}
