#include "cmd/TRCmd.h"

#include <QHash>
#include <QJsonObject>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "TRAlert.h"

namespace {

// Zero at load time; filled by the registration entries before main.
const char *names[kTRCmdSlots];
TRCmdProc procs[kTRCmdSlots];
int clast;

std::unique_ptr<QHash<QString, TRScriptValue>> props;

[[noreturn]] void overflow() {
  std::fprintf(stderr, "Assertion failure in void TRCmdAdd(const char *, TRCmdProc), src/cmd/TRCmd:52: "
                       "Command index overflow\n");
  std::abort();
}

}  // namespace

void TRCmdAdd(const char *name, TRCmdProc proc) {
  names[clast] = name;
  procs[clast] = proc;
  ++clast;
  if (clast >= kTRCmdSlots) overflow();
}

int TRCmdCount() { return clast; }

TRCmdResult TRCmdDispatch(TRWindow *win, const QJsonArray &args) {
  if (args.isEmpty()) return std::nullopt;
  QByteArray name = TRScript::text(args.at(0), "command name").toUtf8();
  for (int i = 0; i < clast; ++i)
    if (std::strcmp(names[i], name.constData()) == 0) return procs[i](win, args);
  return std::nullopt;
}

void TRCmdShowFailure(const QString &reason) { TRDialogAlert(TRAlertWarning, reason, QString()); }

TRCmdResult TRCmdRun(TRWindow *win, const QJsonArray &args) {
  try {
    return TRCmdDispatch(win, args);
  } catch (const TRCmdFailure &failure) {
    TRCmdShowFailure(QString::fromUtf8(failure.what()));
    return std::nullopt;
  }
}

bool TRCmdShowsPanel(const QJsonArray &args) {
  if (args.isEmpty() || !args.at(0).isString()) return false;
  QString name = args.at(0).toString();
  return name == QLatin1String("chooseFile") || name == QLatin1String("chooseFolder");
}

void TRCmdSetProp(const QString &key, const TRCmdResult &value) {
  if (!props) {
    props = std::make_unique<QHash<QString, TRScriptValue>>();
    props->reserve(16);
  }
  if (value)
    props->insert(key, *value);
  else
    props->remove(key);
}

TRCmdResult TRCmdGetProp(const QString &key) {
  if (!props) return std::nullopt;
  auto it = props->constFind(key);
  if (it == props->constEnd()) return std::nullopt;
  return *it;
}

void TRCmdDelProp(const QString &key) {
  if (props) props->remove(key);
}

namespace TRScript {

bool isText(const TRScriptValue &v) { return v.isString(); }

bool isNumber(const TRScriptValue &v) {
  return v.isDouble() || (v.isObject() && v.toObject().value("t") == QLatin1String("num"));
}

QString text(const TRScriptValue &v, const char *what) {
  if (!v.isString()) {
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
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && d < 1e10; ++i) d = d * 10 + (s[i].unicode() - '0');
    if (negative) d = -d;
  } else {
    return 0;
  }
  if (std::isnan(d)) return 0;
  if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

TRScriptValue undefined() { return QJsonObject{{"t", "undef"}}; }

TRScriptValue list(const QStringList &texts) {
  return QJsonObject{{"t", "list"}, {"v", QJsonArray::fromStringList(texts)}};
}

}  // namespace TRScript
