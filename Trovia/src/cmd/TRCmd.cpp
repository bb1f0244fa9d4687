/*
 * Finds a command by the name in args[0] and calls its handler with the shared context, the window
 * and the whole argument list. A TRCmdFailure passes through dispatch, while run turns it into an
 * alert. The TRScript helpers check and convert the arguments: text throws that failure, int32
 * falls back to a number.
 */
#include "cmd/TRCmd.h"

#include <QJsonObject>

#include <cmath>
#include <limits>

#include "desktop/TRAlert.h"

const TRCmd *TRCmdTable::commandOf(const QJsonArray &args) const {
  if (args.isEmpty() || !args.at(0).isString()) return nullptr;
  return find(args.at(0).toString());
}

const TRCmd *TRCmdTable::find(const QString &name) const {
  for (const TRCmd &cmd : commands_)
    if (name == QLatin1String(cmd.name)) return &cmd;
  return nullptr;
}

TRCmdResult TRCmdTable::dispatch(TRCmdWindow *win, const QJsonArray &args) const {
  if (args.isEmpty()) return std::nullopt;
  // A name that is not a string throws here, whereas commandOf answers null for it.
  const TRCmd *cmd = find(TRScript::text(args.at(0), "command name"));
  // An unknown name gives nothing, just like a handler without a result.
  return cmd ? cmd->proc(context_, win, args) : std::nullopt;
}

void TRCmdShowFailure(const QString &reason) { TRDialogAlert(TRAlertWarning, reason, QString()); }

TRCmdResult TRCmdTable::run(TRCmdWindow *win, const QJsonArray &args) const {
  try {
    return dispatch(win, args);
  } catch (const TRCmdFailure &failure) {
    TRCmdShowFailure(QString::fromUtf8(failure.what()));
    return std::nullopt;
  }
}

bool TRCmdTable::showsPanel(const QJsonArray &args) const {
  const TRCmd *cmd = commandOf(args);
  return cmd && (cmd->flags & TRCmdShowsPanelFlag);
}

namespace TRScript {

bool isText(const TRScriptValue &v) { return v.isString(); }

bool isNumber(const TRScriptValue &v) {
  return v.isDouble() || (v.isObject() && v.toObject().value("t") == QLatin1String("num"));
}

QString text(const TRScriptValue &v, const char *what) {
  if (!v.isString()) {
    // The undefined tag is tested before the general object case, which would otherwise hide it.
    const char *kind = v.isDouble() ? "a number" : v.isNull() ? "null" : v.isObject() && v.toObject().value("t") == QLatin1String("undef") ? "undefined" : isNumber(v) ? "a number" : "an object";
    throw TRCmdFailure(std::string("Expected a text for the ") + what + ", got " + kind + ".");
  }
  return v.toString();
}

int int32(const TRScriptValue &v) {
  double d = 0;
  if (v.isDouble()) {
    d = std::trunc(v.toDouble());
  } else if (v.isString()) {
    QString s = v.toString();
    qsizetype i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // The bound on d ends long digit runs early but beyond the int range: "99999999999" still
    // saturates to 2147483647. Reading stops at the first other character, so " -12px" gives -12.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && d < 1e10; ++i) d = d * 10 + (s[i].unicode() - '0');
    if (negative) d = -d;
  } else {
    // Tagged numbers such as NaN also end here, although isNumber accepts them.
    return 0;
  }
  if (std::isnan(d)) return 0;
  // Clamped before the cast, because converting an out-of-range double to int is undefined.
  if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

TRScriptValue undefined() { return QJsonObject{{"t", "undef"}}; }

TRScriptValue list(const QStringList &texts) {
  return QJsonObject{{"t", "list"}, {"v", QJsonArray::fromStringList(texts)}};
}

}  // namespace TRScript
