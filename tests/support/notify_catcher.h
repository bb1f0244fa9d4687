// Catching distributed notifications in a test, without racing the poster.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "trovia/error.h"
#include "trovia/glib_ptr.h"
#include "trovia/notify.h"

namespace trovia::test {

// Makes sure the session bus has handled everything this process sent it
// so far (match rules included) and that every message the bus sent back
// before that is queued on this thread's main context: one round trip to
// the bus on the process's shared connection. False when the bus did not
// answer within kEventLimit.
bool SessionBusRoundTrip(trovia::Error *error = nullptr);

// Collects the notifications of one name that arrive on the session bus.
class NotificationCatcher {
 public:
  struct Received {
    std::string name;
    GVariantPtr info;  // a{sv}
  };

  // Observes `name`. Returns once the bus has the match rule in place, so a
  // notification that any process posts afterwards reaches the catcher.
  explicit NotificationCatcher(const std::string &name);
  NotificationCatcher(const NotificationCatcher &) = delete;
  NotificationCatcher &operator=(const NotificationCatcher &) = delete;

  // Runs the main context until `count` notifications have arrived (or
  // kEventLimit has passed), then takes in whatever else the bus delivered
  // up to now: extra notifications show in the result.
  const std::vector<Received> &waitFor(size_t count);
  // The names of what waitFor(count) returns.
  std::vector<std::string> namesFor(size_t count);
  // Stops observing; what arrived stays.
  void drop() { observer_.reset(); }

 private:
  std::unique_ptr<NotificationObserver> observer_;
  std::vector<Received> got_;
};

}  // namespace trovia::test
