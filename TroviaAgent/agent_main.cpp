#include "agent_main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tr_json.h"
#include "macio.h"
#include "media/media_protocol.h"
#include "request.h"
#include "trovia/trlog.h"

namespace {

constexpr const char TR_ARG_DEBUG[] = "-debug";
// Prints the media protocol (media_protocol.h) as one JSON line and ends.
constexpr const char TR_ARG_PROTOCOL[] = "-protocol";
constexpr rlim_t kOpenFilesLimit = 8192;
constexpr size_t kStdioBufferSize = 0x8000;

int istty = 0;

// Signals are turned into a byte on this pipe, so the read loop wakes up and
// the process leaves through the normal exit path (where other modules'
// termination hooks run) at a safe point: while waiting for input, or right
// after the request being handled.
int signalPipe[2] = {-1, -1};
volatile sig_atomic_t pendingSignal = 0;

bool hasArg(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

void initLimits() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= kOpenFilesLimit) return;  // unsigned: RLIM_INFINITY counts as more
  rl.rlim_cur = kOpenFilesLimit;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
    TRErr("Error setting max open files limit to: %u", static_cast<unsigned>(kOpenFilesLimit));
}

void onSignal(int sig) {
  pendingSignal = sig;
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void exitOnSignal() {
  TRDbg("Signal: %d", static_cast<int>(pendingSignal));
  std::exit(0);
}

// A write to a closed standard output then fails with EPIPE instead of
// killing the process, and the loop leaves through its normal exit. A
// handler rather than SIG_IGN, so that programs the commands start get the
// default disposition back when they are executed.
void onBrokenPipe(int) {}

void installSignals() {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) signalPipe[0] = signalPipe[1] = -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted system calls so a command in progress is not
  // disturbed; the loop notices the signal once it is done.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onBrokenPipe;
  sigaction(SIGPIPE, &sa, nullptr);
}

// Nobody reads the replies any more: leave as at the end of input.
[[noreturn]] void exitOnClosedOutput() {
  TRDbg("Standard output is closed");
  std::exit(0);
}

// Standard input, read in chunks into one buffer; lines are cut from it.
class InputReader {
 public:
  // Appends the next line (without its line feed) to `line`. Returns false
  // at end of input or on a read error; a partial last line is dropped.
  bool readLine(std::string &line) {
    for (;;) {
      if (pos_ == len_ && !fill()) return false;
      const char *start = buf_ + pos_;
      const void *nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        size_t n = static_cast<size_t>(static_cast<const char *>(nl) - start);
        line.append(start, n);
        pos_ += n + 1;
        return true;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  bool fill() {
    for (;;) {
      if (pendingSignal) exitOnSignal();
      struct pollfd fds[2] = {{0, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
      int r = poll(fds, signalPipe[0] >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (pendingSignal) exitOnSignal();
      ssize_t n = read(0, buf_, sizeof buf_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  char buf_[kStdioBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

void TRAgentMain(int argc, char **argv) {
  if (hasArg(argc, argv, TR_ARG_PROTOCOL)) {
    std::string text;
    TRJsonWrite(media_protocol_value(), kTRJsonCompact, text);
    std::exit(TRWriteText(stdout, text.c_str()) ? 0 : 1);
  }
  istty = isatty(0);
  setvbuf(stdout, nullptr, _IOFBF, kStdioBufferSize);
  sopts = istty ? kTRJsonPretty : kTRJsonCompact;
  TREmptyArgs();
  TRInitLog(stderr, hasArg(argc, argv, TR_ARG_DEBUG) ? 1 : 0);
  installSignals();
  initLimits();

  std::string line;
  line.reserve(2048);
  static InputReader input;
  if (!TRWriteText(stdout, "ready")) exitOnClosedOutput();

  for (;;) {
    line.clear();
    if (!input.readLine(line)) std::exit(0);
    if (!TRHandleLine(line.data(), line.size())) exitOnClosedOutput();
    if (pendingSignal) exitOnSignal();
    // A many-megabyte line should not pin its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) {
      line.clear();
      line.shrink_to_fit();
      line.reserve(2048);
    }
  }
}
