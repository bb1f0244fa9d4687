// What a script command sees of the window whose page calls it: its page,
// its own properties, and the way to other windows. The web windows
// provide it; commands know nothing else of them.
#pragma once

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/TRServerContract.h"

class TRCmdWindow {
 public:
  virtual QString mainFrameURL() const = 0;
  virtual void setMainFrameURL(const QString &url) = 0;
  // The name a page gave the window (openWin), or null.
  virtual const QString &webName() const = 0;
  virtual QHash<QString, QJsonValue> &userProps() = 0;
  virtual QSize contentSize() const = 0;
  virtual void bringForward() = 0;
  virtual void closeWindow() = 0;

  // Every open web window, oldest first.
  virtual QList<TRCmdWindow *> openWindows() const = 0;
  // A new window with `title` (null: the pages') and content `size`,
  // cascaded from `from` (the screen's corner when null), and with its frame
  // saved under `frameName` unless that is null. Not yet shown.
  virtual TRCmdWindow *makeWindow(const QString &title, QSize size, TRCmdWindow *from, const QString &webName,
                                  const QString &frameName) = 0;
  // The URL of the media server's page `page` while the server runs; null
  // otherwise.
  virtual QString serverPageURL(trovia::server::Page page) const = 0;
  // The local paths of the last drop on any window, until a window goes.
  virtual std::optional<QStringList> droppedFiles() const = 0;

 protected:
  ~TRCmdWindow() = default;
};
