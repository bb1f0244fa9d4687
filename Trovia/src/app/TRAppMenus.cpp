#include "app/TRAppMenus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include <functional>

#include "desktop/TRAppIcons.h"
#include "app/TRAppStatus.h"
#include "desktop/TRAutostart.h"
#include "desktop/TRMnemonics.h"
#include "trovia/msg.h"

namespace {

QString trq(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

// Keeps an action in step with the status: `update` runs now and after
// every change of the listed properties.
template <class... Signals>
void bind(QAction *action, TRAppStatus &status, std::function<void(QAction *)> update, Signals... changed) {
  update(action);
  (QObject::connect(&status, changed, action, [action, update] { update(action); }), ...);
}

// Adds an item that calls `act`. The tray's items are carried out on the
// next turn of the event loop: the desktop delivers them as bus calls that
// wait for nothing, and a question must not open inside one.
QAction *addItem(QMenu *menu, const QString &text, TRAppStatus &status, bool queued, std::function<void()> act) {
  QAction *action = menu->addAction(text);
  QObject::connect(action, &QAction::triggered, &status, [act] { act(); },
                   queued ? Qt::QueuedConnection : Qt::AutoConnection);
  return action;
}

void addStartAtLogin(TRAppStatus &status, TRAppActions &actions, QMenu *menu, bool queued) {
  QAction *login = menu->addAction(trq("Start at Login"));
  login->setCheckable(true);
  login->setChecked(TRAutostart::enabled());
  QObject::connect(login, &QAction::triggered, &status, [&actions](bool on) { actions.setStartAtLogin(on); },
                   queued ? Qt::QueuedConnection : Qt::AutoConnection);
  QObject::connect(&status, &TRAppStatus::startAtLoginChanged, login, &QAction::setChecked);
}

// The server's items, for the menu bar's Server menu and the tray; the
// tray's menu adds the application's own items.
void fillMenu(TRAppStatus &status, TRAppActions &actions, QMenu *menu, bool tray) {
  TRAppActions *a = &actions;
  auto add = [&](const QString &text, std::function<void()> act) { return addItem(menu, text, status, tray, act); };
  QAction *state = menu->addAction(QString());
  state->setEnabled(false);
  bind(state, status, [&status](QAction *item) { item->setText(status.stateText()); }, &TRAppStatus::stateTextChanged);
  QObject::connect(&status, &TRAppStatus::serverStateChanged, state, [state](int s) { state->setIcon(TRStateIcon(s)); });
  state->setIcon(TRStateIcon(status.serverState()));

  QAction *toggle = add(QString(), [a] { a->toggleStart(); });
  bind(toggle, status, [&status](QAction *item) {
    item->setText(status.startText());
    item->setEnabled(!status.working());
  }, &TRAppStatus::startTextChanged, &TRAppStatus::workingChanged);
  // Restarting is offered in every state: it stops what runs and starts anew.
  add(trq("Restart Server"), [a] { a->restart(); });
  QAction *log = add(trq("Open Server Log"), [a] { a->openLogFile(); });
  bind(log, status, [&status](QAction *item) { item->setEnabled(status.hasLog()); }, &TRAppStatus::hasLogChanged);
  QAction *browser = addItem(menu, trq("Open in Browser"), status, false, [a] { a->openInBrowser(); });
  bind(browser, status, [&status](QAction *item) { item->setEnabled(status.running()); },
       &TRAppStatus::runningChanged);
  if (tray) {
    menu->addSeparator();
    add(trq("Show Trovia"), [a] { a->showMainWindow(trovia::server::Page::Library); });
    add(trq("Preferences\u2026"), [a] { a->showPrefs(); });
    add(trq("About Trovia"), [a] { a->showAbout(); });
    addStartAtLogin(status, actions, menu, true);
    menu->addSeparator();
    add(trq("Quit Trovia"), [a] { a->terminate(); });
  }
}

}  // namespace

QMenuBar *TRMakeMenuBar(TRAppStatus &status, TRAppActions &actions, QWidget *parent) {
  TRAppActions *a = &actions;
  auto *bar = new QMenuBar(parent);
  auto add = [&](QMenu *menu, const QString &text, std::function<void()> act) {
    return addItem(menu, text, status, false, act);
  };

  QMenu *app = bar->addMenu(trq("&Trovia"));
  add(app, trq("About Trovia"), [a] { a->showAbout(); });
  app->addSeparator();
  QAction *prefs = add(app, trq("Preferences\u2026"), [a] { a->showPrefs(); });
  prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  QAction *updates = add(app, trq("Check for Updates\u2026"), [a] { a->checkForUpdate(); });
  updates->setVisible(actions.canCheckForUpdates());
  addStartAtLogin(status, actions, app, false);
  app->addSeparator();
  add(app, trq("Quit and Keep Server Running"), [a] { a->quitGUI(); });
  QAction *quit = add(app, trq("Quit Trovia"), [a] { a->terminate(); });
  quit->setShortcut(QKeySequence::Quit);

  QMenu *server = bar->addMenu(trq("&Server"));
  fillMenu(status, actions, server, false);

  QMenu *tools = bar->addMenu(trq("T&ools"));
  add(tools, trq("Clear User Interface Cache"), [a] { a->clearUserInterfaceCache(); });
  add(tools, trq("Clear Preferences"), [a] { a->clearPreferences(); });
  // The helper that remembers the server's account is for administrators
  // of the machine: named for what it is, last, and asking for approval.
  tools->addSeparator();
  add(tools, trq("Install Server Helper (Administrator)\u2026"), [a] { a->installSystemDaemon(); });
  add(tools, trq("Remove Server Helper (Administrator)\u2026"), [a] { a->uninstallSystemDaemon(); });
  TRAssignMnemonics(bar);
  return bar;
}

TRTray::TRTray(TRAppStatus &status, TRAppActions &actions)
    : menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>(TRStateIcon(status.serverState()))) {
  fillMenu(status, actions, menu_.get(), true);
  TRAssignMnemonics(menu_.get());
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(status.stateText());
  QSystemTrayIcon *icon = icon_.get();
  QObject::connect(&status, &TRAppStatus::stateTextChanged, icon, [icon, &status] { icon->setToolTip(status.stateText()); });
  QObject::connect(&status, &TRAppStatus::serverStateChanged, icon, [icon](int s) { icon->setIcon(TRStateIcon(s)); });
  QObject::connect(icon, &QSystemTrayIcon::activated, &status, [&actions](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) actions.onReopen();
  });
}

TRTray::~TRTray() = default;
