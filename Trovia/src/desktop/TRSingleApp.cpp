/*
 * Decides at launch whether this copy runs on or hands over to one already running. claim()
 * connects to the session bus, exports the Reopen method and then asks for the name; if the name
 * is taken, it calls Reopen on the owner.
 */
#include "desktop/TRSingleApp.h"

#include "core/TRLog.h"

namespace bus = trovia::bus;

namespace {

// The interface name must match kInterface, which a later copy uses for its call.
constexpr const char *kIntrospection =
    "<node><interface name='com.trovia.desktop'><method name='Reopen'/></interface></node>";

QString text(const std::string &s) { return QString::fromStdString(s); }

}  // namespace

TRSingleApp::TRSingleApp(QString busName) : busName_(std::move(busName)) {}

TRSingleApp::~TRSingleApp() = default;

TRSingleApp::Claim TRSingleApp::claim() {
  trovia::Error why;
  // Kept in a member, as the exported object must stay reachable after claim() returns.
  bus_ = bus::Shared(bus::BusType::Session, &why);
  if (!bus_) {
    TRLog(QStringLiteral("Running without reopen: %1").arg(text(why.description)));
    return NoBus;
  }
  QByteArray name = busName_.toUtf8();

  // The object goes up before the name is taken, so that a copy that
  // finds the name taken can always reach it.
  object_ = bus::ExportedObject::Export(
      bus_.get(), kObjectPath, kIntrospection,
      [this](const char *method, GVariant *, GDBusMethodInvocation *invocation) {
        if (g_strcmp0(method, "Reopen") != 0) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
          return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Answered first: the caller need not wait while windows open.
        Q_EMIT reopenRequested();
      },
      &why);
  if (!object_) {
    TRLog(QStringLiteral("Cannot offer reopening: %1").arg(text(why.description)));
    return NoBus;
  }

  switch (bus::RequestName(bus_.get(), name.constData(), &why)) {
    case bus::NameOwner::Owner:
      return First;
    case bus::NameOwner::Failed:
      TRLog(QStringLiteral("Cannot take the name %1: %2").arg(busName_, text(why.description)));
      return NoBus;
    case bus::NameOwner::Taken:
      break;
  }
  // A failed call is only logged: the name is taken either way, so the result stays Forwarded.
  if (!bus::Call(bus_.get(), {name.constData(), kObjectPath, kInterface, "Reopen"}, nullptr, nullptr, &why))
    TRLog(QStringLiteral("The running copy did not answer: %1").arg(text(why.description)));
  return Forwarded;
}
