#include "desktop/TRDesktopNotice.h"

#include "core/TRLog.h"
#include "trovia/bus.h"

namespace bus = trovia::bus;

void TRShowNotice(const QString &summary, const QString &body) {
  trovia::Error why;
  trovia::GObjectPtr<GDBusConnection> session = bus::Shared(bus::BusType::Session, &why);
  if (!session) {
    TRLog(QStringLiteral("Desktop notification not shown: %1").arg(QString::fromStdString(why.description)));
    return;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.trovia.Trovia"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  QByteArray summaryText = summary.toUtf8(), bodyText = body.toUtf8();
  bus::CallAsync(session.get(),
                 {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                  "Notify"},
                 g_variant_new("(susss@asa{sv}i)", "Trovia", 0u, "com.trovia.Trovia", summaryText.constData(),
                               bodyText.constData(), g_variant_new_strv(nullptr, 0), &hints, -1),
                 G_VARIANT_TYPE("(u)"), [](GVariant *reply, const std::string &error) {
                   if (!reply)
                     TRLog(QStringLiteral("Desktop notification not shown: %1").arg(QString::fromStdString(error)));
                 });
}
