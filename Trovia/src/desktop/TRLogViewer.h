// A read-only window of Trovia's own for a log file, for desktops that have
// no viewer for it: it shows the end of the file and follows what is
// written after, reading only so much at a time and keeping only so many
// lines.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <sys/types.h>

class QFileSystemWatcher;

class TRLogViewer : public QPlainTextEdit {
  Q_OBJECT

 public:
  // What is read of the file when it is opened (its end), and the most
  // read at one change.
  static constexpr qint64 kFirstRead = 256 * 1024;
  static constexpr qint64 kStepRead = 256 * 1024;
  // Lines kept; older ones go as new ones come.
  static constexpr int kKeptLines = 5000;

  // Opens (or brings forward) the viewer of `path`, titled `title`: the
  // one in `open`, which holds the viewer on show (one at a time).
  static TRLogViewer *show(QPointer<TRLogViewer> &open, const QString &path, const QString &title);
  ~TRLogViewer() override;

  // Reads what was added since the last read (the whole end again when the
  // file was replaced or cut short).
  void follow();
  const QString &path() const { return path_; }

 protected:
  void keyPressEvent(QKeyEvent *event) override;

 private:
  TRLogViewer(const QString &path, const QString &title);
  void readFrom(int fd, qint64 size);

  QString path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  qint64 offset_ = -1;  // read up to here; -1 before the first read
  QFileSystemWatcher *watcher_ = nullptr;
  QTimer settle_;
};

// Whether the desktop names a viewer for plain text that can run here.
bool TRDesktopHasTextViewer();
// Opens the log at `path` in the desktop's viewer, or in Trovia's own
// window when the desktop has none (held in `open`, see TRLogViewer::show).
void TROpenLogFile(QPointer<TRLogViewer> &open, const QString &path, const QString &title);
