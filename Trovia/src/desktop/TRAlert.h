// Modal alerts titled with the bundle's display name.
#pragma once

#include <QString>

enum TRAlertStyle { TRAlertWarning = 0, TRAlertInformational = 1, TRAlertCritical = 2 };
// Answers: 1000 for the first button, 1001 for the second, 1002 for the third.
enum TRAlertAnswer { TRAlertFirstButton = 1000, TRAlertSecondButton = 1001, TRAlertThirdButton = 1002 };

// A null text is left out. A button is added only when every button before
// it was given; with none, the single default button is shown.
int TRDialogAlert(int style, const QString &message, const QString &informative, const QString &first = {},
                  const QString &second = {}, const QString &third = {});
int TRDialogInfo(const QString &message, const QString &informative, const QString &first = {},
                 const QString &second = {}, const QString &third = {});
int TRDialogError(const QString &message, const QString &informative, const QString &first = {},
                  const QString &second = {}, const QString &third = {});

// The standard alert for a POSIX error number.
void TRAlertPosixError(int error);

// The title of every alert window: the bundle's "CFBundleDisplayName", or
// the process name when the bundle has none.
QString TRAlertTitle();
