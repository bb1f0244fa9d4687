#include "TRShutdownWatch.h"

#include "TRLog.h"

TRShutdownWatch::TRShutdownWatch() {
  GError *error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus_) {
    TRLog(QStringLiteral("System bus not available, power-off is not noticed: %1")
              .arg(QString::fromUtf8(error ? error->message : "?")));
    g_clear_error(&error);
    return;
  }
  // The bus going away must not end the application.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  subscription_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                     "PrepareForShutdown", "/org/freedesktop/login1", nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &TRShutdownWatch::onSignal, this,
                                                     nullptr);
}

TRShutdownWatch::~TRShutdownWatch() {
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void TRShutdownWatch::onSignal(GDBusConnection *, const char *, const char *, const char *, const char *,
                               GVariant *params, gpointer self) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(params, "(b)", &starting);
  // The same signal with false says a shutdown was called off.
  if (starting) Q_EMIT static_cast<TRShutdownWatch *>(self)->willPowerOff();
}
