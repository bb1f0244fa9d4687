// The desktop application's entry point.
#include <QApplication>

#include "TRCfg.h"
#include "TServer.h"

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  TServer::instance()->start();
  return app.exec();
}
