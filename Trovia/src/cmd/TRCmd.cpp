#include "cmd/TRCmd.h"

#include <QJsonObject>

#include <cmath>
#include <iterator>
#include <limits>

#include "TRAlert.h"
#include "cmd/TRCmdList.h"

namespace {

// Every command, by the name pages call it with.
constexpr TRCmd kCommands[] = {
    {"openWin", TRCmdOpenWin, 0},
    {"closeWin", TRCmdCloseWin, 0},
    {"newWin", TRCmdNewWin, 0},
    {"textGet", TRCmdTextGet, 0},
    {"textSet", TRCmdTextSet, 0},
    {"textDel", TRCmdTextDel, 0},
    {"winPropGet", TRCmdWinPropGet, 0},
    {"winPropSet", TRCmdWinPropSet, 0},
    {"winPropDel", TRCmdWinPropDel, 0},
    {"startPageURL", TRCmdStartPageURL, 0},
    {"dndFiles", TRCmdDndFiles, 0},
    {"chooseFile", TRCmdChooseFile, TRCmdShowsPanelFlag},
    {"chooseFolder", TRCmdChooseFolder, TRCmdShowsPanelFlag},
    {"revealFile", TRCmdRevealFile, 0},
    {"openURL", TRCmdOpenURL, 0},
    {"start", TRCmdStart, 0},
    {"startAtLogin", TRCmdStartAtLogin, 0},
    {"checkUpdate", TRCmdCheckUpdate, 0},
    {"getUpdateInterval", TRCmdGetUpdateInterval, 0},
    {"setUpdateInterval", TRCmdSetUpdateInterval, 0},
};

const TRCmd *commandOf(const QJsonArray &args) {
  if (args.isEmpty() || !args.at(0).isString()) return nullptr;
  return TRCmdFind(args.at(0).toString());
}

}  // namespace

const TRCmd *TRCmdFind(const QString &name) {
  for (const TRCmd &cmd : kCommands)
    if (name == QLatin1String(cmd.name)) return &cmd;
  return nullptr;
}

int TRCmdCount() { return static_cast<int>(std::size(kCommands)); }

TRCmdResult TRCmdDispatch(TRCmdWindow *win, const QJsonArray &args) {
  if (args.isEmpty()) return std::nullopt;
  const TRCmd *cmd = TRCmdFind(TRScript::text(args.at(0), "command name"));
  return cmd ? cmd->proc(win, args) : std::nullopt;
}

void TRCmdShowFailure(const QString &reason) { TRDialogAlert(TRAlertWarning, reason, QString()); }

TRCmdResult TRCmdRun(TRCmdWindow *win, const QJsonArray &args) {
  try {
    return TRCmdDispatch(win, args);
  } catch (const TRCmdFailure &failure) {
    TRCmdShowFailure(QString::fromUtf8(failure.what()));
    return std::nullopt;
  }
}

bool TRCmdShowsPanel(const QJsonArray &args) {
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
