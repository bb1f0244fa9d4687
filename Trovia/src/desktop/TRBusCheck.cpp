#include "desktop/TRBusCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "desktop/TRScreenReader.h"
#include "trovia/bus.h"
#include "trovia/unique_fd.h"

namespace {

constexpr char kWebAccessibility[] = "QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY";
// Connecting and one call, each within the bus layer's limit, and the
// child's start and end.
constexpr int kWaitMs = 2 * trovia::bus::kTimeLimitMs + 1000;

// In the child: the answer as one line, "<answered> <screen reader> <error>".
[[noreturn]] void answer(int fd) {
  trovia::Error error;
  TRBusCheck check;
  if (trovia::bus::Connection bus = trovia::bus::Connect(trovia::bus::BusType::Session, &error)) {
    check.answered = true;
    check.screenReader = TRReadAccessibilityStatus().screenReader;
  }
  std::string line = std::string(check.answered ? "1 " : "0 ") + (check.screenReader ? "1 " : "0 ") + error.description;
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  _exit(0);
}

}  // namespace

TRBusCheck TRCheckSessionBus() {
  TRBusCheck check;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    check.error = std::string("No session bus: cannot ask it (") + std::strerror(errno) + ")";
    return check;
  }
  trovia::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  pid_t child = fork();
  if (child == 0) {
    readEnd.reset();
    answer(writeEnd.get());
  }
  writeEnd.reset();
  if (child < 0) {
    check.error = std::string("No session bus: cannot ask it (") + std::strerror(errno) + ")";
    return check;
  }
  std::string line;
  struct pollfd p = {readEnd.get(), POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    char buffer[512];
    ssize_t n = ready > 0 ? read(readEnd.get(), buffer, sizeof buffer) : -1;
    if (n > 0) {
      line.append(buffer, static_cast<size_t>(n));
      continue;
    }
    break;  // the end of the answer, or no answer in time
  }
  readEnd.reset();
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (line.size() < 4) {
    check.error = "No session bus: it did not answer within " + std::to_string(kWaitMs) + " ms";
    return check;
  }
  check.answered = line[0] == '1';
  check.screenReader = line[2] == '1';
  check.error = line.substr(4);
  return check;
}

std::string TRApplyBusCheck(const TRBusCheck &check) {
  if (!check.answered) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return check.error +
           "; the session bus is left alone for this run (no screen reader support, no desktop services)";
  }
  if (check.screenReader && !getenv(kWebAccessibility)) {
    setenv(kWebAccessibility, "1", 1);
    return "Screen reader reported: the pages' content is given to it";
  }
  // The bus answered and nothing was changed, so there is no text to log.
  return std::string();
}
