// The application's images, drawn at run time: the application icon and
// the state icons of the tray ("stop", "pause", "play", "error").
#pragma once

#include <QIcon>
#include <QPixmap>

QIcon TRAppIcon();
QPixmap TRAppIconPixmap(int size);
// For the server states 0 to 3; a null icon for any other value.
QIcon TRStateIcon(int state);
