// The application's script commands: the form of a command (name,
// handler, flags), the values that cross the script bridge, and running a
// command by name from a table. The one table sits at the top of the
// application (TRCommands.cpp), beside what builds it; nothing here names a
// handler.
#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <stdexcept>

class TRCmdContext;
class TRCmdWindow;

// A script value in the form it crosses the bridge: a string is a text, a
// finite number a number, null is null; everything else is a small tagged
// object: {"t":"undef"} (undefined), {"t":"num","v":"NaN"} (a number JSON
// cannot hold), {"t":"obj","v":...} (a page object, by value) and
// {"t":"list","v":[...]} (a native list). Values are kept as received.
using TRScriptValue = QJsonValue;
// Nothing, or one script value.
using TRCmdResult = std::optional<TRScriptValue>;
// What the application lends its commands (TRCmdContext.h), the calling
// window (null when no window calls) and the argument list, the command's
// name at 0.
using TRCmdProc = TRCmdResult (*)(TRCmdContext &app, TRCmdWindow *win, const QJsonArray &args);

// A failure inside a command that the user is told about.
class TRCmdFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Flags of a command.
enum TRCmdFlag : unsigned {
  // Runs a modal panel of its own (a file chooser), and so must run
  // straight from the event loop.
  TRCmdShowsPanelFlag = 1u << 0,
};

struct TRCmd {
  const char *name;
  TRCmdProc proc;
  unsigned flags;
};

// A table of commands with the context its handlers are given; both
// outlive the object.
class TRCmdTable {
 public:
  TRCmdTable(std::span<const TRCmd> commands, TRCmdContext &context) : commands_(commands), context_(context) {}

  // Runs the command named by args[0]; a failure inside it is shown in a
  // modal alert and the call gives nothing.
  TRCmdResult run(TRCmdWindow *win, const QJsonArray &args) const;
  // run without the alert: a failure is thrown to the caller, which shows
  // its reason with TRCmdShowFailure when it can run a modal alert.
  TRCmdResult dispatch(TRCmdWindow *win, const QJsonArray &args) const;
  // Whether the command named by args[0] runs a modal panel of its own.
  bool showsPanel(const QJsonArray &args) const;
  // The command named `name`, or null.
  const TRCmd *find(const QString &name) const;
  // How many commands the table holds.
  int count() const { return static_cast<int>(commands_.size()); }

 private:
  const TRCmd *commandOf(const QJsonArray &args) const;

  std::span<const TRCmd> commands_;
  TRCmdContext &context_;
};

// Shows a command's failure in a modal alert.
void TRCmdShowFailure(const QString &reason);

namespace TRScript {
bool isText(const TRScriptValue &v);
bool isNumber(const TRScriptValue &v);
// The text, or a failure naming `what`.
QString text(const TRScriptValue &v, const char *what);
// A number's integer part, or a text's leading decimal digits (with optional
// blanks and sign); 0 otherwise. Saturated to 32 bits.
int int32(const TRScriptValue &v);
TRScriptValue undefined();
TRScriptValue list(const QStringList &texts);
}  // namespace TRScript
