// The application's script commands: one constant table (name, handler,
// flags) in TRCmd.cpp, the values that cross the script bridge, and
// running a command by name.
#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

class TRCmdWindow;

// A script value in the form it crosses the bridge: a string is a text, a
// finite number a number, null is null; everything else is a small tagged
// object: {"t":"undef"} (undefined), {"t":"num","v":"NaN"} (a number JSON
// cannot hold), {"t":"obj","v":...} (a page object, by value) and
// {"t":"list","v":[...]} (a native list). Values are kept as received.
using TRScriptValue = QJsonValue;
// Nothing, or one script value.
using TRCmdResult = std::optional<TRScriptValue>;
// The calling window (null when no window calls) and the argument list,
// the command's name at 0.
using TRCmdProc = TRCmdResult (*)(TRCmdWindow *win, const QJsonArray &args);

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

// Runs the command named by args[0]; a failure inside it is shown in a
// modal alert and the call gives nothing.
TRCmdResult TRCmdRun(TRCmdWindow *win, const QJsonArray &args);
// TRCmdRun without the alert: a failure is thrown to the caller, which
// shows its reason with TRCmdShowFailure when it can run a modal alert.
TRCmdResult TRCmdDispatch(TRCmdWindow *win, const QJsonArray &args);
void TRCmdShowFailure(const QString &reason);
// Whether the command named by args[0] runs a modal panel of its own.
bool TRCmdShowsPanel(const QJsonArray &args);
// The command named `name`, or null.
const TRCmd *TRCmdFind(const QString &name);
// How many commands the table holds.
int TRCmdCount();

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
