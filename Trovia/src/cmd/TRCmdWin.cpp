// Window and text commands: named and unnamed windows, texts shared by all
// pages, properties of one window, and the server's start page.
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include "cmd/TRCmdWin.h"
#include "cmd/TRCmdContext.h"
#include "cmd/TRCmdWindow.h"

namespace {

// Keys are normally texts; any other value is keyed by its wire form.
QString keyOf(const TRScriptValue &v) {
  if (v.isString()) return v.toString();
  // A JSON document holds only an array or object at its top, so the value is wrapped in an array
  // first. The leading \x01 keeps other values apart from texts: the number 5 becomes \x01[5],
  // while the text "5" stays 5.
  return QStringLiteral("\x01") + QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
}

}  // namespace

// The URL decides before the name: a window already showing it is only brought forward, with its
// title and size left alone. A window with the same name but another URL is not reused; a further
// one is made.
TRCmdResult TRCmdOpenWin(TRCmdContext &, TRCmdWindow *win, const QJsonArray &args) {
  if (args.size() != 6 || !win) return std::nullopt;
  QString name = TRScript::text(args[1], "window name");
  QString url = TRScript::text(args[2], "URL");
  QString title = TRScript::text(args[3], "window title");
  int width = TRScript::int32(args[4]), height = TRScript::int32(args[5]);
  // Ends up as the last match, the newest window of that name, since openWindows lists the oldest
  // first.
  TRCmdWindow *namesake = nullptr;
  for (TRCmdWindow *other : win->openWindows()) {
    if (other->mainFrameURL() == url) {
      other->bringForward();
      return std::nullopt;
    }
    // Qt compares a null text and an empty one as equal, so without the null check an empty name
    // would match every unnamed window.
    if (!other->webName().isNull() && other->webName() == name) namesake = other;
  }
  // A namesake's frame stays its own: the new window cascades from it.
  TRCmdWindow *created =
      namesake ? win->makeWindow(title, QSize(width, height), namesake, name, QString())
               : win->makeWindow(title, QSize(width, height), win, name, name);
  created->setMainFrameURL(url);
  created->bringForward();
  return std::nullopt;
}

// Does not look for a window that already shows the URL, so two calls with one URL make two
// windows. The null frame name means the frame is not saved.
TRCmdResult TRCmdNewWin(TRCmdContext &, TRCmdWindow *win, const QJsonArray &args) {
  if (args.size() != 2 || !win) return std::nullopt;
  QString url = TRScript::text(args[1], "URL");
  TRCmdWindow *created = win->makeWindow(QString(), win->contentSize(), win, QString(), QString());
  created->setMainFrameURL(url);
  created->bringForward();
  return std::nullopt;
}

TRCmdResult TRCmdCloseWin(TRCmdContext &, TRCmdWindow *win, const QJsonArray &) {
  if (win) win->closeWindow();
  return std::nullopt;
}

TRCmdResult TRCmdTextGet(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  auto &texts = app.sharedTexts();
  auto it = texts.constFind(keyOf(args[1]));
  if (it == texts.constEnd()) return std::nullopt;
  return *it;
}

// Only the key is turned into text; the value is stored as it came and replaces an earlier one
// under the same key.
TRCmdResult TRCmdTextSet(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() != 3) return std::nullopt;
  app.sharedTexts().insert(keyOf(args[1]), args[2]);
  return std::nullopt;
}

TRCmdResult TRCmdTextDel(TRCmdContext &app, TRCmdWindow *, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  app.sharedTexts().remove(keyOf(args[1]));
  return std::nullopt;
}

// Looks in the calling window's own table, so one key can hold different values in two windows.
// Without a window there is no value, as for an unknown key.
TRCmdResult TRCmdWinPropGet(TRCmdContext &, TRCmdWindow *win, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  auto *props = (win ? &win->userProps() : nullptr);
  if (!props) return std::nullopt;
  auto it = props->constFind(keyOf(args[1]));
  if (it == props->constEnd()) return std::nullopt;
  return *it;
}

TRCmdResult TRCmdWinPropSet(TRCmdContext &, TRCmdWindow *win, const QJsonArray &args) {
  if (args.size() != 3) return std::nullopt;
  if (auto *props = (win ? &win->userProps() : nullptr)) props->insert(keyOf(args[1]), args[2]);
  return std::nullopt;
}

TRCmdResult TRCmdWinPropDel(TRCmdContext &, TRCmdWindow *win, const QJsonArray &args) {
  if (args.size() != 2) return std::nullopt;
  if (auto *props = (win ? &win->userProps() : nullptr)) props->remove(keyOf(args[1]));
  return std::nullopt;
}

TRCmdResult TRCmdStartPageURL(TRCmdContext &, TRCmdWindow *win, const QJsonArray &) {
  QString url = win ? win->serverPageURL(trovia::server::Page::Library) : QString();
  // Null means the server is not running; the page then gets no value rather than an empty text.
  if (url.isNull()) return std::nullopt;
  return TRScriptValue(url);
}

TRCmdResult TRCmdDndFiles(TRCmdContext &, TRCmdWindow *win, const QJsonArray &) {
  std::optional<QStringList> files = win ? win->droppedFiles() : std::nullopt;
  if (!files) return std::nullopt;
  return TRScript::list(*files);
}
