// What the window tests share: the fixture with the application's parts on
// a running test server, page helpers, and the stand-ins for the desktop's
// opener, file manager and file panels.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <gio/gio.h>

#include <filesystem>
#include <functional>

#include "app/TRApp.h"
#include "core/TRCfg.h"
#include "core/TServer.h"
#include "support/temp_dir.h"
#include "trovia/glib_ptr.h"
#include "web/TRMainWindow.h"
#include "web/TRWindow.h"
#include "app_support.h"

namespace trovia::test {

// Receives what the application hands to the desktop's default browser.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl &url) { opened << url; }
};

// Runs `expression` in the window's page and gives its value as JSON, or
// "undefined".
QString eval(TRWindow *win, const QString &expression, int ms = kEventLimitMs);
// Whether the window's document is `url`, fully loaded (waited for).
::testing::AssertionResult loaded(TRWindow *win, const QString &url);
// Saves a picture of the window under `name`, for people to look at.
void screenshot(QWidget *win, const QString &name);

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = &app.server();
    QDesktopServices::setUrlHandler("http", &sink, "open");
    QDesktopServices::setUrlHandler("file", &sink, "open");
  }
  void TearDown() override {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
    srv->stopFast();
    qDeleteAll(app.web().windows.all());
    // Closed windows too, before the parts (the web profile) go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The main window on the server's index page.
  TRMainWindow *running() {
    app.mainWindow().show(trovia::server::Page::Library);
    srv->start();
    EXPECT_TRUE(waitUntil([&] { return srv->running(); }));
    TRMainWindow *main = app.mainWindow().window();
    EXPECT_TRUE(loaded(main, base() + "/face/index.html"))
        << main->mainFrameURL().toStdString() << " shows " << eval(main, "[location.href, document.readyState]").toStdString();
    return main;
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(srv->port()); }
  // Loads a test page in `win` and waits for it.
  void open(TRWindow *win, const QString &url) {
    win->setMainFrameURL(url);
    ASSERT_TRUE(loaded(win, url)) << url.toStdString();
  }
  QString statusPage(const QString &query) {
    return TRMainWindow::statusPageURL(app.cfg().guiURL(), query);
  }

  TRApp app;
  TServer *srv = nullptr;
  UrlSink sink;
};

// What the desktop's URL opener is given: a stand-in xdg-open first on PATH
// writes each call's argument as a line.
class RecordingOpener {
 public:
  RecordingOpener() {
    std::string script = dir_.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/opened\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    oldPath_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(dir_.path().string()) + ':' + oldPath_);
  }
  ~RecordingOpener() { qputenv("PATH", oldPath_); }
  QStringList opened() const {
    QFile file(QString::fromStdString(dir_.file("opened")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }

 private:
  TempDir dir_;
  QByteArray oldPath_;
};


// The desktop's file manager on the session bus, as far as revealing goes.
class FakeFileManager {
 public:
  FakeFileManager() {
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    trovia::GDBusNodeInfoPtr node(g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr));
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::onCall, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    name_ = g_bus_own_name_on_connection(
        bus_.get(), "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection *, const char *, gpointer self) { static_cast<FakeFileManager *>(self)->owned = true; },
        nullptr, this, nullptr);
  }
  ~FakeFileManager() {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(bus_.get(), object_);
  }
  QStringList shown;
  bool owned = false;  // the bus has given it the name

 private:
  static void onCall(GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *parameters,
                     GDBusMethodInvocation *invocation, gpointer self) {
    GVariantIter *uris = nullptr;
    const char *startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const char *uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) static_cast<FakeFileManager *>(self)->shown << uri;
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  trovia::GObjectPtr<GDBusConnection> bus_;
  guint object_ = 0, name_ = 0;
};


// Acts on the next modal file panel once it is up; `act` closes it.
class PanelDriver {
 public:
  explicit PanelDriver(std::function<void(QFileDialog *)> act) : act_(std::move(act)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto *panel = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
      if (!panel || busy_) return;
      busy_ = true;
      ++seen;
      title = panel->windowTitle();
      act_(panel);
      if (panel->isVisible()) panel->reject();
      busy_ = false;
    });
    timer_.start(50);
  }
  int seen = 0;
  QString title;

 private:
  std::function<void(QFileDialog *)> act_;
  QTimer timer_;
  bool busy_ = false;
};


// The panel selects `path` (once its folder is read), then confirms.
void choose(QFileDialog *panel, const QString &path);
// Clicks near the left end of the page element `id` with `button`, until
// the page has seen the press.
void clickElement(TRWindow *win, const char *id, Qt::MouseButton button);
// The texts of the next context menu, which is then closed, after choosing
// its item `pick` when one is named.
QStringList menuAfter(const std::function<void()> &open, const QString &pick = QString());

}  // namespace trovia::test
