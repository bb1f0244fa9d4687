/*
 * Records session bus notifications for tests and settles when none sent earlier can still be on
 * the way. The observer's callback fills got_ while the main context is iterated, which waitFor
 * does itself. A GetId call serves as a fence: once it is answered, earlier messages have arrived
 * and a last drain delivers them. The constructor uses the same fence so that the subscription is
 * in place before a test goes on.
 */
#include "support/notify_catcher.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/wait.h"
#include "trovia/bus.h"

namespace trovia::test {

bool SessionBusRoundTrip(trovia::Error *error) {
  trovia::Error why;
  GObjectPtr<GDBusConnection> bus = bus::Shared(bus::BusType::Session, &why);
  if (!bus) {
    trovia::SetError(error, why.description);
    return false;
  }
  // The bus handles one connection's messages in order, and the reply comes
  // after every message the bus queued for us before it.
  GError *raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kEventLimitMs, nullptr, &raw));
  GErrorPtr err(raw);
  if (!reply) trovia::SetError(error, GErrorText(err.get()));
  return static_cast<bool>(reply);
}

NotificationCatcher::NotificationCatcher(const std::string &name) {
  trovia::Error error;
  observer_ = NotificationObserver::Create(
      name,
      [this](const std::string &n, GVariant *info) { got_.push_back({n, GVariantPtr(g_variant_ref(info))}); },
      &error);
  EXPECT_TRUE(observer_) << error.description;
  EXPECT_TRUE(SessionBusRoundTrip(&error)) << error.description;
}

const std::vector<NotificationCatcher::Received> &NotificationCatcher::waitFor(size_t count) {
  const auto end = std::chrono::steady_clock::now() + kEventLimit;
  // Running out of time is no failure here: the result may hold fewer than count entries, or more
  // after the drain below, so callers must check its size.
  while (got_.size() < count && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  trovia::Error error;
  EXPECT_TRUE(SessionBusRoundTrip(&error)) << error.description;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return got_;
}

std::vector<std::string> NotificationCatcher::namesFor(size_t count) {
  std::vector<std::string> names;
  for (const auto &r : waitFor(count)) names.push_back(r.name);
  return names;
}

}  // namespace trovia::test
