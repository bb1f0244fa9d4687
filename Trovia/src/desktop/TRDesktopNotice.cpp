#include "TRDesktopNotice.h"

#include <gio/gio.h>

#include "TRLog.h"

namespace {

constexpr int kCallTimeoutMs = 3000;

void onNotifyDone(GObject *bus, GAsyncResult *result, gpointer) {
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  TRLog(QStringLiteral("Desktop notification not shown: %1").arg(QString::fromUtf8(error ? error->message : "?")));
  g_clear_error(&error);
}

}  // namespace

void TRShowNotice(const QString &summary, const QString &body) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    TRLog(QStringLiteral("Desktop notification not shown: %1").arg(QString::fromUtf8(error ? error->message : "?")));
    g_clear_error(&error);
    return;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.trovia.Trovia"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  QByteArray summaryText = summary.toUtf8(), bodyText = body.toUtf8();
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susss@asa{sv}i)", "Trovia", 0u, "com.trovia.Trovia", summaryText.constData(),
                                       bodyText.constData(), g_variant_new_strv(nullptr, 0), &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &onNotifyDone,
                         nullptr);
  g_object_unref(bus);
}
