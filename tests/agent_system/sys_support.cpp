#include "sys_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "cmd/tr_json.h"

namespace trovia::test {

TRValue ParseJson(const std::string &text) {
  TRValue v;
  std::string error;
  if (!TRJsonParse(text, v, error)) ADD_FAILURE() << "not JSON (" << error << "): " << text;
  return v;
}

TRValue ResultOf(const std::string &reply) {
  TRValue v = ParseJson(reply);
  const TRValue *res = v.find("res");
  if (!res) {
    ADD_FAILURE() << "not a result: " << reply;
    return TRValue();
  }
  return *res;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  if (const char *old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

namespace {

pid_t spawn(const std::vector<std::string> &argv, int stdoutFd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (stdoutFd >= 0) dup2(stdoutFd, 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

int RunProgram(const std::vector<std::string> &argv) {
  pid_t pid = spawn(argv, -1);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, bool stdoutPipe) {
  int p[2] = {-1, -1};
  if (stdoutPipe && pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, p[1]);
  if (p[1] >= 0) close(p[1]);
  out_ = p[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

std::string ChildProcess::readLine(int timeoutMs) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    struct pollfd pfd = {out_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) throw std::runtime_error("child wrote no line in time");
    char b[4096];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) throw std::runtime_error("child closed its output");
    buf_.append(b, static_cast<size_t>(n));
  }
}

PrivateBus::PrivateBus() {
  std::string conf = dir_.write("bus.conf",
                                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig>\n"
                                "  <listen>unix:path=" +
                                    dir_.file("socket") +
                                    "</listen>\n"
                                    "  <auth>EXTERNAL</auth>\n"
                                    "  <policy context=\"default\">\n"
                                    "    <allow user=\"*\"/>\n"
                                    "    <allow own=\"*\"/>\n"
                                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                    "    <allow eavesdrop=\"true\"/>\n"
                                    "  </policy>\n"
                                    "</busconfig>\n");
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf, "--print-address=1"},
      true);
  address_ = daemon_->readLine();
  GError *error = nullptr;
  conn_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn_) {
    std::string why = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the private bus: " + why);
  }
}

PrivateBus::~PrivateBus() {
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

bool PrivateBus::hasOwner(const char *name) const {
  GVariant *r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

SilentSocket::SilentSocket() {
  std::string path = dir_.file("silent");
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The backlog completes connections without accept(): they wait unanswered.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0)
    throw std::runtime_error(std::string("cannot make a silent socket: ") + std::strerror(errno));
  address_ = "unix:path=" + path;
}

SilentSocket::~SilentSocket() {
  if (fd_ >= 0) close(fd_);
}

namespace {

constexpr const char kLogind[] = "org.freedesktop.login1";
constexpr const char kLogindPath[] = "/org/freedesktop/login1";

GVariant *callMock(GDBusConnection *conn, const char *iface, const char *method, const char *replyType) {
  GError *error = nullptr;
  GVariant *r = g_dbus_connection_call_sync(conn, kLogind, kLogindPath, iface, method, nullptr,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!r) {
    ADD_FAILURE() << "mock call " << method << " failed: " << (error ? error->message : "?");
    g_clear_error(&error);
  }
  return r;
}

}  // namespace

LogindMock::LogindMock(const PrivateBus &bus) : bus_(bus) {
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  mock_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{SYSTEM_PYTHON, "-m", "dbusmock", "--template", "logind"});
  for (int i = 0; i < 400 && !bus_.hasOwner(kLogind); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!bus_.hasOwner(kLogind)) throw std::runtime_error("the logind mock did not start");
}

LogindMock::~LogindMock() { mock_.reset(); }

std::vector<Inhibitor> LogindMock::inhibitors() const {
  std::vector<Inhibitor> out;
  GVariant *r = callMock(bus_.connection(), "org.freedesktop.login1.Manager", "ListInhibitors", "(a(ssssuu))");
  if (!r) return out;
  GVariantIter *it = nullptr;
  g_variant_get(r, "(a(ssssuu))", &it);
  const char *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_loop(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back({what, who, why, mode});
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

size_t LogindMock::waitForInhibitors(size_t count) const {
  size_t n = inhibitors().size();
  for (int i = 0; i < 100 && n != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = inhibitors().size();
  }
  return n;
}

std::vector<MockCall> LogindMock::calls() const {
  std::vector<MockCall> out;
  GVariant *r = callMock(bus_.connection(), "org.freedesktop.DBus.Mock", "GetCalls", "(a(tsav))");
  if (!r) return out;
  GVariantIter *it = nullptr;
  g_variant_get(r, "(a(tsav))", &it);
  guint64 when;
  const char *method;
  GVariantIter *args;
  while (g_variant_iter_loop(it, "(t&sav)", &when, &method, &args)) {
    MockCall call{method, {}};
    GVariant *arg;
    while (g_variant_iter_loop(args, "v", &arg)) {
      if (g_variant_is_of_type(arg, G_VARIANT_TYPE_BOOLEAN))
        call.args.push_back(TRValue(static_cast<bool>(g_variant_get_boolean(arg))));
      else if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING))
        call.args.push_back(TRValue(g_variant_get_string(arg, nullptr)));
      else
        call.args.push_back(TRValue());
    }
    out.push_back(std::move(call));
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

void LogindMock::clearCalls() const {
  if (GVariant *r = callMock(bus_.connection(), "org.freedesktop.DBus.Mock", "ClearCalls", nullptr))
    g_variant_unref(r);
}

}  // namespace trovia::test
