// Helpers for the system command tests: replies as values and a mocked
// logind on a private bus (environment, child programs and buses come
// from the shared test support).
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/tr_value.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace trovia::test {

// The "res" member of a reply line; fails the test on an error reply.
TRValue ResultOf(const std::string &reply);
// The parsed reply line.
TRValue ParseJson(const std::string &text);

struct Inhibitor {
  std::string what, who, why, mode;
};
struct MockCall {
  std::string method;
  TRValue::Array args;  // booleans and strings only
};

// systemd-logind mocked by python-dbusmock's logind template on `bus`.
class LogindMock {
 public:
  explicit LogindMock(const PrivateBus &bus);
  ~LogindMock();
  std::vector<Inhibitor> inhibitors() const;
  // Waits until the mock holds `count` inhibitors (at most kEventLimit);
  // returns the number it holds.
  size_t waitForInhibitors(size_t count) const;
  std::vector<MockCall> calls() const;
  void clearCalls() const;

 private:
  const PrivateBus &bus_;
  std::unique_ptr<ChildProcess> mock_;
};

}  // namespace trovia::test
