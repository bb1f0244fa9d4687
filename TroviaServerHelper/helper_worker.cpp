#include "helper_worker.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "trovia/bus.h"
#include "trovia/glib_ptr.h"
#include "trovia/helper_protocol.h"
#include "trovia/trlog.h"

using namespace trovia::helper;

namespace {

constexpr const char SHARED_USER[] = "Shared";

const char kIntrospection[] =
    "<node>"
    "  <interface name='com.trovia.server.helper'>"
    "    <method name='Command'>"
    "      <arg type='s' name='name' direction='in'/>"
    "      <arg type='a{sv}' name='args' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

using VariantPtr = trovia::GVariantPtr;

// The uid of the connection `sender`, as the bus daemon knows it.
bool callerUid(GDBusConnection *bus, const char *sender, uid_t *uid, trovia::Error *error) {
  VariantPtr reply = trovia::bus::Call(
      bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionCredentials"},
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"), error);
  if (!reply) return false;
  VariantPtr creds(g_variant_get_child_value(reply.get(), 0));
  guint32 value = 0;
  if (!g_variant_lookup(creds.get(), "UnixUserID", "u", &value)) {
    return trovia::SetError(error, "the bus does not know the caller's uid");
  }
  *uid = value;
  return true;
}

// The string member `key` of `args`; null when absent. Any other kind of
// value is a fault in the command, reported by an exception.
const char *stringMember(GVariant *args, const char *key) {
  VariantPtr value(g_variant_lookup_value(args, key, nullptr));
  if (!value) return nullptr;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
    throw std::runtime_error(std::string("'") + key + "' is not a string but of type " +
                             g_variant_get_type_string(value.get()));
  // The dictionary holds the same string, so it outlives `value`.
  const char *text = nullptr;
  g_variant_lookup(args, key, "&s", &text);
  return text;
}

// Logs, on the main loop, a Command call whose arguments are not (sa{sv}).
gboolean logMisshapenCall(gpointer signature) {
  const char *sig = static_cast<const char *>(signature);
  if (!*sig)
    TRErr("Empty notification userInfo. Skipping.");
  else
    TRErr("Command processing exception: the arguments are (%s), not (s name, a{sv} args)", sig);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string TRPrintable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TRHelperWorker::TRHelperWorker(RunUserStore store) : store_(std::move(store)) {}

TRHelperWorker::~TRHelperWorker() { onExit(); }

bool TRHelperWorker::init(GDBusConnection *bus, trovia::Error *error) {
  bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
  filter_ = g_dbus_connection_add_filter(bus_.get(), &TRHelperWorker::watchShapes, this, nullptr);
  object_ = trovia::bus::ExportedObject::Export(
      bus_.get(), kObjectPath, kIntrospection,
      [this](const char *, GVariant *parameters, GDBusMethodInvocation *invocation) {
        onMethodCall(g_dbus_method_invocation_get_sender(invocation), parameters, invocation);
      },
      error);
  if (!object_) return false;
  // Taken before init returns, so that "running" is logged only once
  // callers can reach the daemon.
  switch (trovia::bus::RequestName(bus_.get(), kBusName, error)) {
    case trovia::bus::NameOwner::Owner:
      ownsName_ = true;
      return true;
    case trovia::bus::NameOwner::Taken:
      return trovia::SetError(error, "the name has another owner");
    case trovia::bus::NameOwner::Failed:
      return false;
  }
  return false;
}

void TRHelperWorker::onExit() {
  if (!bus_) return;
  object_.reset();
  if (filter_) g_dbus_connection_remove_filter(bus_.get(), filter_);
  filter_ = 0;
  if (ownsName_ && !g_dbus_connection_is_closed(bus_.get())) {
    trovia::Error why;
    trovia::bus::Call(bus_.get(), {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName"},
                      g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"), &why);
  }
  ownsName_ = false;
  bus_.reset();
}

// Runs on the bus library's own thread for every message. A Command call of
// another shape than (sa{sv}) is answered by the bus library with an error
// and never reaches onMethodCall; it is noted here so that the daemon's log
// tells of it like of any other bad command.
GDBusMessage *TRHelperWorker::watchShapes(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  if (g_strcmp0(g_dbus_message_get_path(message), kObjectPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), kMethod) != 0)
    return message;
  const char *signature = g_dbus_message_get_signature(message);
  if (!signature) signature = "";
  if (std::strcmp(signature, "sa{sv}") != 0)
    g_idle_add_full(G_PRIORITY_DEFAULT, logMisshapenCall, g_strdup(signature), g_free);
  return message;
}

void TRHelperWorker::onMethodCall(const gchar *sender, GVariant *parameters, GDBusMethodInvocation *invocation) {
  // The bus checked the signature against the introspection data: (sa{sv}).
  const char *name = nullptr;
  GVariant *rawArgs = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &name, &rawArgs);
  VariantPtr args(rawArgs);
  uid_t uid = 0;
  trovia::Error why;
  if (!sender || !callerUid(bus_.get(), sender, &uid, &why)) {
    TRErr("Cannot identify the caller %s: %s", sender ? sender : "(none)", why.description.c_str());
  } else {
    if (TRLogDebugEnabled()) {
      trovia::GCharPtr text(g_variant_print(args.get(), TRUE));
      TRDbg("Command from uid %u: %s %s", static_cast<unsigned>(uid), TRPrintable(name).c_str(),
            TRPrintable(text.get()).c_str());
    }
    onCommand(uid, name, args.get());
  }
  // Answered only now, once the command has been handled.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void TRHelperWorker::onCommand(uid_t caller, const std::string &name, GVariant *args) {
  try {
    parseNotification(caller, name, args);
  } catch (const std::exception &e) {
    TRErr("Command processing exception: %s", TRPrintable(e.what()).c_str());
  }
}

void TRHelperWorker::parseNotification(uid_t caller, const std::string &name, GVariant *args) {
  if (!args) {
    TRErr("Empty notification userInfo. Skipping.");
    return;
  }
  if (name.empty()) {
    TRErr("Empty command name");
    return;
  }
  if (name == kSetRunUser) {
    setRunUser(caller, args);
    return;
  }
  TRErr("Command not found: %s", TRPrintable(name).c_str());
}

void TRHelperWorker::setRunUser(uid_t caller, GVariant *args) {
  const char *found = args ? stringMember(args, kUserName) : nullptr;
  if (!found || !*found) {
    TRErr("Empty userName argument");
    return;
  }
  const std::string userName = found;
  const std::string shown = TRPrintable(userName);
  if (userName == "root") {
    TRErr("Root user is not allowed");
    return;
  }
  if (userName == SHARED_USER) {
    TRErr("Shared user is not allowed");
    return;
  }
  if (!IsSafeUserName(userName)) {
    TRErr("User name is not allowed: %s", shown.c_str());
    return;
  }
  std::optional<Account> account = LookUpAccount(userName);
  if (!account) {
    TRErr("User name is not verified: %s", shown.c_str());
    return;
  }
  // Only root may choose any account; everyone else only their own.
  if (caller != 0 && caller != account->uid) {
    switch (refusals_.note(caller, static_cast<long>(g_get_monotonic_time() / G_USEC_PER_SEC))) {
      case RefusalLog::Verdict::Log:
        TRErr("Caller uid %u may not set the run user to: %s", static_cast<unsigned>(caller), shown.c_str());
        break;
      case RefusalLog::Verdict::LogSuppressed:
        TRErr("Caller uid %u is refused too often: its refusals are not logged for %ld seconds",
              static_cast<unsigned>(caller), RefusalLog::kWindowSeconds);
        break;
      case RefusalLog::Verdict::Drop:
        break;
    }
    return;
  }
  if (!IsFolder(account->home)) {
    TRErr("User name is not verified: %s", shown.c_str());
    return;
  }
  // The same name again changes nothing: no write, so repeated calls cannot
  // wear the disk or race a reader.
  if (store_.load() == userName) {
    TRErr("Run user is already: %s", shown.c_str());
    return;
  }
  TRErr("Setting run user to: %s", shown.c_str());
  trovia::Error why;
  if (!store_.store(userName, &why)) TRErr("Cannot store the run user: %s", why.description.c_str());
}
