// Desktop notifications (org.freedesktop.Notifications on the session
// bus), for news the user should see while no window of the application
// is on screen.
#pragma once

#include <QString>

// Asks the desktop's notification server to show `summary` with `body`.
// Returns at once; without a notification server nothing is shown and the
// failure is logged.
void TRShowNotice(const QString &summary, const QString &body);
