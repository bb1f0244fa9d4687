// The application's command registry, the values that cross the script
// bridge, and the process-wide property store.
#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

class TRWindow;

// A script value in the form it crosses the bridge: a string is a text, a
// finite number a number, null is null; everything else is a small tagged
// object: {"t":"undef"} (undefined), {"t":"num","v":"NaN"} (a number JSON
// cannot hold), {"t":"obj","v":...} (a page object, by value) and
// {"t":"list","v":[...]} (a native list). Values are kept as received.
using TRScriptValue = QJsonValue;
// Nothing, or one script value.
using TRCmdResult = std::optional<TRScriptValue>;
// The calling window and the argument list, the command's name at 0.
using TRCmdProc = TRCmdResult (*)(TRWindow *win, const QJsonArray &args);

// A failure inside a command that the user is told about.
class TRCmdFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kTRCmdSlots = 128;
inline constexpr const char *DND_FILES = "dndfiles";

void TRCmdAdd(const char *name, TRCmdProc proc);
// Runs the command named by args[0]; a failure inside it is shown in a
// modal alert and the call gives nothing.
TRCmdResult TRCmdRun(TRWindow *win, const QJsonArray &args);
// TRCmdRun without the alert: a failure is thrown to the caller, which
// shows its reason with TRCmdShowFailure when it can run a modal alert.
TRCmdResult TRCmdDispatch(TRWindow *win, const QJsonArray &args);
void TRCmdShowFailure(const QString &reason);
// Whether the command named by args[0] runs a modal panel of its own (a
// file chooser) and so needs to run straight from the event loop.
bool TRCmdShowsPanel(const QJsonArray &args);
// Registered commands, in order (for tests).
int TRCmdCount();

void TRCmdSetProp(const QString &key, const TRCmdResult &value);
TRCmdResult TRCmdGetProp(const QString &key);
void TRCmdDelProp(const QString &key);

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

// Registers `proc` under `name` before main runs, through the entry
// _tr_cmd<name><proc>.
#define TR_CMD_REGISTER(name, proc) \
  __attribute__((constructor)) static void _tr_cmd##name##proc() { TRCmdAdd(#name, proc); }
