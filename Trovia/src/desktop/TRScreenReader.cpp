#include "desktop/TRScreenReader.h"

#include <QAccessible>

#include "core/TRLog.h"
#include "trovia/bus.h"

namespace {

constexpr char kA11yBus[] = "org.a11y.Bus";
constexpr char kA11yPath[] = "/org/a11y/bus";
constexpr char kStatus[] = "org.a11y.Status";
constexpr char kWebAccessibility[] = "QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY";

// Reads ScreenReaderEnabled out of an a{sv}; an absent key leaves the field
// as it is.
void takeStatus(GVariant *properties, TRAccessibilityStatus &status) {
  gboolean value = FALSE;
  if (g_variant_lookup(properties, "ScreenReaderEnabled", "b", &value)) status.screenReader = value;
}

}  // namespace

TRAccessibilityStatus TRReadAccessibilityStatus() {
  TRAccessibilityStatus status;
  trovia::Error why;
  auto failed = [&] {
    status.error = why.description;
    return status;
  };
  trovia::GObjectPtr<GDBusConnection> bus = trovia::bus::Shared(trovia::bus::BusType::Session, &why);
  if (!bus) return failed();
  // No auto-start: asking must not start the accessibility bus for a
  // desktop that runs none.
  trovia::GVariantPtr reply = trovia::bus::Call(
      bus.get(), {kA11yBus, kA11yPath, "org.freedesktop.DBus.Properties", "GetAll"}, g_variant_new("(s)", kStatus),
      G_VARIANT_TYPE("(a{sv})"), &why, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!reply) return failed();
  trovia::GVariantPtr properties(g_variant_get_child_value(reply.get(), 0));
  takeStatus(properties.get(), status);
  status.answered = true;
  return status;
}

TRScreenReaderWatch::TRScreenReaderWatch(bool reportedAtLaunch) {
  // Set by hand, the variable already shows the content; nothing to decide.
  if (qEnvironmentVariableIsSet(kWebAccessibility) && !reportedAtLaunch) {
    shown_ = true;
    return;
  }
  if (reportedAtLaunch) reported();
  // A bus that did not answer at launch is hidden from this run, so this
  // fails at once there.
  if (trovia::GObjectPtr<GDBusConnection> bus = trovia::bus::Shared(trovia::bus::BusType::Session, nullptr))
    statusChanged_ = std::make_unique<trovia::bus::Subscription>(
        bus.get(), trovia::bus::Signal{kA11yBus, kA11yPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", kStatus},
        [this](GVariant *params) { onPropertiesChanged(params); });
}

TRScreenReaderWatch::~TRScreenReaderWatch() = default;

void TRScreenReaderWatch::onPropertiesChanged(GVariant *params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  trovia::GVariantPtr changed(g_variant_get_child_value(params, 1));
  TRAccessibilityStatus status;
  takeStatus(changed.get(), status);
  if (status.screenReader) reported();
}

void TRScreenReaderWatch::reported() {
  if (shown_) return;
  shown_ = true;
  // The web engine's variable was set at launch, before any thread (see
  // TRBusCheck.h); a screen reader that comes later gets the pages'
  // content from the next launch on. Qt's accessibility may not have noticed the screen reader (it reads
  // the status once): made active, the web engine builds the pages' tree.
  QAccessible::setActive(true);
  if (!qEnvironmentVariableIsSet(kWebAccessibility))
    TRLog(QStringLiteral("Screen reader reported: the pages' content is given to it from the next launch on"));
}
