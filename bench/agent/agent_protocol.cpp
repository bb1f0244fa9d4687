// Times request lines through the agent over pipes, pipelined and one at a
// time, against the protocol floor, and prints the ratios.
//
//   bench_agent_protocol [requests]
//
// TROVIA_AGENT, when set, names another agent executable to time (an older
// build, to compare).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Both descriptors are the parent's ends, named from the child's side: in feeds its standard
// input, out carries its standard output.
struct Child {
  pid_t pid;
  int in, out;
};

Child spawn(const char *path) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) || pipe(fromChild)) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    // If the child kept this write end, it would never see end of input on its own standard input.
    close(toChild[1]);
    close(fromChild[0]);
    execl(path, path, nullptr);
    // Reached only when execl fails. _exit avoids flushing the parent's buffered output a second
    // time; the parent then meets end of file in readLines and exits with 2.
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  return {pid, toChild[1], fromChild[0]};
}

// Reads until `lines` line feeds have arrived.
void readLines(int fd, long lines) {
  char buf[65536];
  while (lines > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) std::exit(2);
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\n') --lines;
  }
}

void writeAll(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<size_t>(n);
  }
}

// Seconds per request.
double run(const char *path, const std::string &line, long count, bool pipelined) {
  Child c = spawn(path);
  // Waiting for this line keeps process start-up out of the measured time.
  readLines(c.out, 1);  // ready
  auto start = std::chrono::steady_clock::now();
  if (pipelined) {
    std::string batch;
    for (long i = 0; i < count; ++i) batch += line + "\n";
    // Writing needs its own thread: pipes hold a limited amount, so with a large batch both
    // processes could block on full pipes if replies were not drained meanwhile.
    std::thread writer([&] { writeAll(c.in, batch); });
    readLines(c.out, count);
    writer.join();
  } else {
    std::string one = line + "\n";
    for (long i = 0; i < count; ++i) {
      writeAll(c.in, one);
      readLines(c.out, 1);
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Gives the child end of input so that it can leave; waitpid could otherwise wait forever.
  close(c.in);
  close(c.out);
  waitpid(c.pid, nullptr, 0);
  return secs / static_cast<double>(count);
}

// The fastest of five runs is taken, as other load on the machine can only add time.
double best(const char *path, const std::string &line, long count, bool pipelined) {
  double b = 1e9;
  for (int i = 0; i < 5; ++i) b = std::min(b, run(path, line, count, pipelined));
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  // A write to a dead child then returns an error, and writeAll exits with 3.
  signal(SIGPIPE, SIG_IGN);
  long count = argc > 1 ? std::atol(argv[1]) : 100000;
  const char *agentPath = std::getenv("TROVIA_AGENT");
  if (!agentPath || !*agentPath) agentPath = AGENT_PATH;
  const struct {
    const char *label;
    std::string line;
    double target;
  } cases[] = {
      {"not-found query", "nosuch?a=1&b=2", 1.5},
      {"JSON request", "{\"name\":\"nosuch\",\"args\":{\"a\":1}}", 2.0},
  };
  std::printf("%-16s %-10s %12s %12s %7s %7s\n", "request", "mode", "agent us", "floor us", "ratio", "target");
  for (const auto &c : cases) {
    for (bool pipelined : {true, false}) {
      long n = pipelined ? count : count / 10;
      double agent = best(agentPath, c.line, n, pipelined);
      double floor = best(FLOOR_PATH, c.line, n, pipelined);
      // An agent at 3 us against a floor of 2 us prints 1.50. The target is only displayed, not
      // enforced.
      std::printf("%-16s %-10s %12.3f %12.3f %7.2f %7s\n", c.label, pipelined ? "pipelined" : "one-by-one",
                  agent * 1e6, floor * 1e6, agent / floor,
                  pipelined ? (c.target == 1.5 ? "1.5" : "2.0") : "-");
    }
  }
  return 0;
}
