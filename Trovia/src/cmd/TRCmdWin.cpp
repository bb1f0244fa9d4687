// Window and text commands: named and unnamed windows, texts shared by all
// pages, properties of one window, and the server's start page.
#include <QApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "TRMainWindow.h"
#include "TRWindow.h"
#include "cmd/TRCmd.h"

namespace {

QHash<QString, TRScriptValue> &getTextDic() {
  static std::unique_ptr<QHash<QString, TRScriptValue>> texts;
  if (!texts) {
    texts = std::make_unique<QHash<QString, TRScriptValue>>();
    texts->reserve(16);
  }
  return *texts;
}

// Keys are normally texts; any other value is keyed by its wire form.
QString keyOf(const TRScriptValue &v) {
  if (v.isString()) return v.toString();
  return QStringLiteral("\x01") + QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
}

void cascaseFromParent(QWidget *parent, TRWindow *win) { win->cascadeFrom(parent); }

void bringForward(QWidget *win) {
  win->show();
  win->raise();
  win->activateWindow();
}

TRCmdResult openWin(TRWindow *win, const QJsonArray &args) {
  if (args.size() != 6) return std::nullopt;
  QString name = TRScript::text(args[1], "window name");
  QString url = TRScript::text(args[2], "URL");
  QString title = TRScript::text(args[3], "window title");
  int width = TRScript::int32(args[4]), height = TRScript::int32(args[5]);
  TRWindow *namesake = nullptr;
  for (TRWindow *other : TRWindow::windows()) {
    if (other->mainFrameURL() == url) {
      bringForward(other);
      return std::nullopt;
    }
    if (!other->webName().isNull() && other->webName() == name) namesake = other;
  }
  auto *created = new TRWindow(title, QSize(width, height));  // deleted when closed
  created->setWebName(name);
  if (namesake) {
    cascaseFromParent(namesake, created);
  } else {
    cascaseFromParent(win, created);
    created->setFrameAutosaveName(name);
  }
  created->setMainFrameURL(url);
  bringForward(created);
  return std::nullopt;
}

TRCmdResult newWin(TRWindow *win, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  QString url = TRScript::text(args[1], "URL");
  QSize size = win ? win->centralWidget()->size() : QSize(500, 600);
  auto *created = new TRWindow(QString(), size);  // deleted when closed
  cascaseFromParent(win, created);
  created->setMainFrameURL(url);
  bringForward(created);
  return std::nullopt;
}

TRCmdResult closeWin(TRWindow *win, const QJsonArray &) {
  if (win) win->close();
  return std::nullopt;
}

TRCmdResult textGet(TRWindow *, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  auto &texts = getTextDic();
  auto it = texts.constFind(keyOf(args[1]));
  if (it == texts.constEnd()) return std::nullopt;
  return *it;
}

TRCmdResult textSet(TRWindow *, const QJsonArray &args) {
  if (args.size() != 3) return std::nullopt;
  getTextDic().insert(keyOf(args[1]), args[2]);
  return std::nullopt;
}

TRCmdResult textDel(TRWindow *, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  getTextDic().remove(keyOf(args[1]));
  return std::nullopt;
}

QHash<QString, QJsonValue> *userProps(TRWindow *win) { return win ? &win->userProps() : nullptr; }

TRCmdResult winPropGet(TRWindow *win, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  auto *props = userProps(win);
  if (!props) return std::nullopt;
  auto it = props->constFind(keyOf(args[1]));
  if (it == props->constEnd()) return std::nullopt;
  return *it;
}

TRCmdResult winPropSet(TRWindow *win, const QJsonArray &args) {
  if (args.size() != 3) return std::nullopt;
  if (auto *props = userProps(win)) props->insert(keyOf(args[1]), args[2]);
  return std::nullopt;
}

TRCmdResult winPropDel(TRWindow *win, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  if (auto *props = userProps(win)) props->remove(keyOf(args[1]));
  return std::nullopt;
}

TRCmdResult startPageURL(TRWindow *, const QJsonArray &) {
  QString url = TRMainWindow::viewURL(0);
  if (url.isNull()) return std::nullopt;
  return TRScriptValue(url);
}

}  // namespace

TR_CMD_REGISTER(openWin, openWin)
TR_CMD_REGISTER(closeWin, closeWin)
TR_CMD_REGISTER(newWin, newWin)
TR_CMD_REGISTER(textGet, textGet)
TR_CMD_REGISTER(textSet, textSet)
TR_CMD_REGISTER(textDel, textDel)
TR_CMD_REGISTER(winPropGet, winPropGet)
TR_CMD_REGISTER(winPropSet, winPropSet)
TR_CMD_REGISTER(winPropDel, winPropDel)
TR_CMD_REGISTER(startPageURL, startPageURL)
