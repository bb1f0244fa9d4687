/*
 * Connects to the system bus in the background and turns logind's shutdown signal into
 * willPowerOff. The subscription exists only once the connection has arrived; if that fails, the
 * object stays silent.
 */
#include "desktop/TRShutdownWatch.h"

#include "core/TRLog.h"
#include "trovia/bus.h"

namespace bus = trovia::bus;

TRShutdownWatch::TRShutdownWatch() : alive_(std::make_shared<bool>(true)) {
  bus::ConnectAsync(bus::BusType::System, [this, alive = alive_](bus::Connection system, const std::string &error) {
    // The callback may run after the object is gone; its own copy of the flag is then all it may
    // touch.
    if (!*alive) return;
    if (!system) {
      TRLog(QStringLiteral("Power-off is not noticed: %1").arg(QString::fromStdString(error)));
      return;
    }
    system_ = std::move(system);
    subscription_ = std::make_unique<bus::Subscription>(
        system_.get(),
        bus::Signal{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForShutdown"},
        [this](GVariant *params) {
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
          gboolean starting = FALSE;
          g_variant_get(params, "(b)", &starting);
          // The same signal with false says a shutdown was called off.
          if (starting) Q_EMIT willPowerOff();
        });
  });
}

TRShutdownWatch::~TRShutdownWatch() {
  *alive_ = false;
  // Dropped while the connection it was made on is still held.
  subscription_.reset();
}
