#include "desktop/TRAlert.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <cstring>

#include "core/TRCfg.h"
#include "desktop/TRMnemonics.h"

QString TRAlertTitle() {
  static const QString title = [] {
    QString name = TRCfg::bundleDisplayName(TRCfg::runningBundlePath());
    return name.isNull() ? QString::fromLocal8Bit(program_invocation_short_name) : name;
  }();
  return title;
}

int TRDialogAlert(int style, const QString &message, const QString &informative, const QString &first,
                  const QString &second, const QString &third) {
  QMessageBox box;
  box.setIcon(style == TRAlertCritical        ? QMessageBox::Critical
              : style == TRAlertInformational ? QMessageBox::Information
                                              : QMessageBox::Warning);
  // Every text is shown as it is written: an alert's words may come from
  // outside (a feed, a page, a file name), and Qt would take any of them
  // that looks like markup as rich text, with its images and links.
  box.setTextFormat(Qt::PlainText);
  if (!message.isNull()) box.setText(message);
  if (!informative.isNull()) box.setInformativeText(informative);
  for (QLabel *label : box.findChildren<QLabel *>()) label->setTextFormat(Qt::PlainText);
  QList<QAbstractButton *> buttons;
  for (const QString *title : {&first, &second, &third}) {
    if (title->isNull()) break;
    // One role for all: the desktop's button layout orders buttons by role,
    // and these keep the order they were given in.
    buttons << box.addButton(*title, QMessageBox::ActionRole);
  }
  if (buttons.isEmpty())
    buttons << box.addButton(QMessageBox::Ok);
  // The first button is the default one and takes Return; Escape and the
  // close box answer the last one.
  box.setDefaultButton(static_cast<QPushButton *>(buttons.first()));
  box.setEscapeButton(buttons.last());
  box.setWindowTitle(TRAlertTitle());
  TRAssignMnemonics(&box);
  box.exec();
  int index = static_cast<int>(buttons.indexOf(box.clickedButton()));
  // Closing the box another way counts as its last button (the cancel one).
  return TRAlertFirstButton + (index < 0 ? static_cast<int>(buttons.size()) - 1 : index);
}

int TRDialogInfo(const QString &message, const QString &informative, const QString &first, const QString &second,
                 const QString &third) {
  return TRDialogAlert(TRAlertInformational, message, informative, first, second, third);
}

int TRDialogError(const QString &message, const QString &informative, const QString &first, const QString &second,
                  const QString &third) {
  return TRDialogAlert(TRAlertCritical, message, informative, first, second, third);
}

void TRAlertPosixError(int error) {
  TRDialogAlert(TRAlertCritical,
                QStringLiteral("The operation couldn\u2019t be completed. %1").arg(QString::fromLocal8Bit(std::strerror(error))),
                QString());
}
