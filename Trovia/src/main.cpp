// The desktop application's entry point: configuration, the server
// controller and the main window.
#include <QApplication>

#include "TRCfg.h"
#include "TRLog.h"
#include "TRMainWindow.h"
#include "TServer.h"
#include "jsc/TRWebScript.h"
#include "trovia/TRMsg.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt WebEngine trips the new/delete type check inside its own library.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
#endif

int main(int argc, char **argv) {
  TRWebScript::prepareProcess();
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Trovia"));
  QCoreApplication::setApplicationName(QStringLiteral("Trovia"));
  TRMsgSetLogSink([](const std::string &line) { TRLog(QString::fromStdString(line)); });
  app.setQuitOnLastWindowClosed(false);

  TRCfg *cfg = TRCfg::instance();
  if (cfg->guiURL().isEmpty() || cfg->serverExecutable().isNull()) {
    TRLog(QStringLiteral("Required resource not found"));
    return 1;
  }
  TRMsgLoad(cfg->guiURL().toLocalFile().toStdString() + "msg", "gui");
  TServer::instance()->start();
  TRMainWindow::show(0);
  // The last window closed ends this minimal shell.
  QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
  int status = app.exec();
  // Pages go before the web profile they belong to.
  qDeleteAll(QApplication::topLevelWidgets());
  return status;
}
