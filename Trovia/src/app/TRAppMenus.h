// The application's menus: one model of the server's items shared by the
// main window's menu bar and the tray icon's menu, each item kept in step
// with the application's status and calling its actions.
#pragma once

#include <QIcon>

#include <memory>

class QMenu;
class QMenuBar;
class QSystemTrayIcon;
class QWidget;
class TRAppActions;
class TRAppStatus;

// The menu bar of the main window. `status` and `actions` outlive it.
QMenuBar *TRMakeMenuBar(TRAppStatus &status, TRAppActions &actions, QWidget *parent);

// The tray icon with its menu. The icon uses the menu without owning it, so
// the icon goes first and each exactly once: the members are destroyed in
// the reverse order of their declaration.
class TRTray {
 public:
  // `status` and `actions` outlive the tray.
  TRTray(TRAppStatus &status, TRAppActions &actions);
  ~TRTray();
  QSystemTrayIcon *icon() const { return icon_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};
