// The machine's power-off announcement: logind's PrepareForShutdown(true)
// on the system bus.
#pragma once

#include <QObject>

#include <gio/gio.h>

class TRShutdownWatch : public QObject {
  Q_OBJECT

 public:
  TRShutdownWatch();
  ~TRShutdownWatch() override;
  // False when there is no system bus to listen on.
  bool listening() const { return subscription_ != 0; }

 Q_SIGNALS:
  void willPowerOff();

 private:
  static void onSignal(GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *params,
                       gpointer self);

  GDBusConnection *bus_ = nullptr;
  guint subscription_ = 0;
};
