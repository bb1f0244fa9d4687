// TRHelperWorker: the helper daemon's one object. It exports the Command
// method on the system bus, owns the daemon's bus name and carries out the
// commands it receives, one after another on the GLib main loop.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "run_user.h"
#include "trovia/bus.h"

class TRHelperWorker {
 public:
  explicit TRHelperWorker(trovia::helper::RunUserStore store);
  ~TRHelperWorker();
  TRHelperWorker(const TRHelperWorker &) = delete;
  TRHelperWorker &operator=(const TRHelperWorker &) = delete;

  // Exports the method on `bus` and takes the bus name. False, with the
  // reason in `error`, when the name cannot be owned (another owner, or a
  // bus policy that refuses it).
  bool init(GDBusConnection *bus, trovia::Error *error);
  // Stops receiving commands: the method is withdrawn and the name released.
  void onExit();

  // One command from the caller with uid `caller`. Never throws: a failure
  // while handling it is logged and the daemon goes on.
  void onCommand(uid_t caller, const std::string &name, GVariant *args);
  void parseNotification(uid_t caller, const std::string &name, GVariant *args);
  void setRunUser(uid_t caller, GVariant *args);

 private:
  void onMethodCall(const gchar *sender, GVariant *parameters, GDBusMethodInvocation *invocation);
  static GDBusMessage *watchShapes(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                   gpointer self);

  trovia::helper::RunUserStore store_;
  trovia::helper::RefusalLog refusals_;
  trovia::GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<trovia::bus::ExportedObject> object_;
  guint filter_ = 0;
  bool ownsName_ = false;
};

// `text` fit for one log line: control characters are written as \xNN, so
// a name sent by a caller cannot start a line of its own.
std::string TRPrintable(const std::string &text);
