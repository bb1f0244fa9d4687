#include "TRSingleApp.h"

#include <memory>

#include "TRLog.h"
#include "trovia/glib_ptr.h"

namespace {

constexpr int kCallTimeoutMs = 10000;
constexpr const char *kIntrospection =
    "<node><interface name='com.trovia.desktop'><method name='Reopen'/></interface></node>";

// RequestName's answers.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

using VariantPtr = trovia::GVariantPtr;

}  // namespace

TRSingleApp::TRSingleApp(QString busName) : busName_(std::move(busName)) {}

TRSingleApp::~TRSingleApp() {
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }
}

void TRSingleApp::onMethodCall(GDBusConnection *, const char *, const char *, const char *, const char *method,
                               GVariant *, GDBusMethodInvocation *invocation, gpointer self) {
  if (g_strcmp0(method, "Reopen") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Answered first: the caller need not wait while windows open.
  Q_EMIT static_cast<TRSingleApp *>(self)->reopenRequested();
}

TRSingleApp::Claim TRSingleApp::claim() {
  GError *error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    TRLog(QStringLiteral("Session bus not available, running without reopen: %1")
              .arg(QString::fromUtf8(error ? error->message : "?")));
    g_clear_error(&error);
    return NoBus;
  }
  QByteArray name = busName_.toUtf8();

  // The object goes up before the name is taken, so that a copy that
  // finds the name taken can always reach it.
  static const GDBusInterfaceVTable vtable = {&TRSingleApp::onMethodCall, nullptr, nullptr, {}};
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  registration_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this, nullptr,
                                                    &error);
  g_dbus_node_info_unref(node);
  if (!registration_) {
    TRLog(QStringLiteral("Cannot offer reopening: %1").arg(QString::fromUtf8(error ? error->message : "?")));
    g_clear_error(&error);
    return NoBus;
  }

  // Not queued: a second copy must learn at once that the name is taken.
  VariantPtr reply(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", name.constData(), 4u /* DO_NOT_QUEUE */),
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                               &error));
  if (!reply) {
    TRLog(QStringLiteral("Cannot take the name %1: %2").arg(busName_, QString::fromUtf8(error ? error->message : "?")));
    g_clear_error(&error);
    return NoBus;
  }
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return First;

  VariantPtr done(g_dbus_connection_call_sync(bus_, name.constData(), kObjectPath, kInterface, "Reopen", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!done) {
    TRLog(QStringLiteral("The running copy did not answer: %1").arg(QString::fromUtf8(error ? error->message : "?")));
    g_clear_error(&error);
  }
  return Forwarded;
}
