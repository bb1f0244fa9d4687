/*
 * Turns agent replies into values and runs a logind mock as a child process on a private bus. The
 * query methods go through callMock, which makes one blocking D-Bus call, and then unpack and
 * release the returned GVariant. A failed parse or call is recorded as a failure of the running
 * test and yields an empty or partial value, so callers carry on; only a mock that does not start
 * throws.
 */
#include "sys_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/tr_json.h"

namespace trovia::test {

TRValue ParseJson(const std::string &text) {
  TRValue v;
  std::string error;
  if (!TRJsonParse(text, v, error)) ADD_FAILURE() << "not JSON (" << error << "): " << text;
  return v;
}

// Returns a copy, because `res` points into the local value.
TRValue ResultOf(const std::string &reply) {
  TRValue v = ParseJson(reply);
  const TRValue *res = v.find("res");
  if (!res) {
    ADD_FAILURE() << "not a result: " << reply;
    return TRValue();
  }
  return *res;
}

namespace {

constexpr const char kLogind[] = "org.freedesktop.login1";
constexpr const char kLogindPath[] = "/org/freedesktop/login1";

// The caller owns the returned reference and must unref it. Null means that the call failed and
// the failure is already recorded. Without a `replyType`, a reply of any type is accepted.
GVariant *callMock(GDBusConnection *conn, const char *iface, const char *method, const char *replyType) {
  GError *error = nullptr;
  GVariant *r = g_dbus_connection_call_sync(conn, kLogind, kLogindPath, iface, method, nullptr,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kEventLimitMs, nullptr, &error);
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
      std::vector<std::string>{SYSTEM_PYTHON, "-m", "dbusmock", "--template", "logind"}, ChildProcess::Env{},
      ChildProcess::Output::Inherit);
  // Calls made before the name has an owner would fail, so construction ends only when the mock
  // can be reached.
  if (!WaitUntil([&] { return bus_.hasOwner(kLogind); })) throw std::runtime_error("the logind mock did not start");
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
  // The & formats lend strings that belong to `r`, so they are copied into `out` before the unref.
  // The two numbers are read only to match the tuple.
  while (g_variant_iter_loop(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back({what, who, why, mode});
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

size_t LogindMock::waitForInhibitors(size_t count) const {
  size_t n = 0;
  // `n` keeps the last count seen, so after a timeout the caller gets the actual number for its
  // message.
  WaitUntil([&] { return (n = inhibitors().size()) == count; });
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
  // g_variant_iter_loop frees the previous `args` and `arg` on each step, so neither loop may free
  // them itself or be left early.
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
