#include "desktop/TRLogViewer.h"

#include <QApplication>
#include <QFile>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>

#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trovia/glib_ptr.h"
#include "trovia/msg.h"
#include "trovia/unique_fd.h"

namespace {

QString trq(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

}  // namespace

TRLogViewer *TRLogViewer::show(QPointer<TRLogViewer> &open, const QString &path, const QString &title) {
  if (open && open->path() != path) open->close();
  if (!open) open = new TRLogViewer(path, title);  // deleted when closed
  if (open->isMinimized()) open->setWindowState(open->windowState() & ~Qt::WindowMinimized);
  open->QWidget::show();
  open->raise();
  open->activateWindow();
  return open;
}

TRLogViewer::TRLogViewer(const QString &path, const QString &title) : path_(path) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setMaximumBlockCount(kKeptLines);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  if (QScreen *screen = QApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    resize(QSize(area.width() / 2, area.height() / 2).expandedTo(QSize(480, 320)).boundedTo(area.size()));
    move(area.center() - rect().center());
  }
  watcher_ = new QFileSystemWatcher(this);
  watcher_->addPath(path_);
  // A burst of writes is read once.
  settle_.setSingleShot(true);
  settle_.setInterval(100);
  connect(&settle_, &QTimer::timeout, this, &TRLogViewer::follow);
  connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] {
    // A replaced file drops out of the watch: the new one is watched.
    if (!watcher_->files().contains(path_)) watcher_->addPath(path_);
    settle_.start();
  });
  follow();
}

TRLogViewer::~TRLogViewer() = default;

void TRLogViewer::follow() {
  // Only a plain file, checked on the descriptor that is read.
  trovia::UniqueFd fd(::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (offset_ < 0) {
      setPlainText(trq("The log cannot be read."));
      offset_ = 0;
    }
    return;
  }
  if (offset_ < 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size < offset_) {
    // First read, or a new file: its end, from the start of a line.
    clear();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = st.st_size > kFirstRead ? st.st_size - kFirstRead : 0;
  }
  readFrom(fd.get(), st.st_size);
}

void TRLogViewer::readFrom(int fd, qint64 size) {
  qint64 want = qMin(size - offset_, kStepRead);
  if (want <= 0) return;
  bool skipPartialLine = offset_ > 0 && document()->isEmpty();
  QByteArray bytes(want, Qt::Uninitialized);
  ssize_t got = pread(fd, bytes.data(), static_cast<size_t>(want), offset_);
  if (got <= 0) return;
  bytes.truncate(got);
  offset_ += got;
  if (skipPartialLine) {
    qsizetype newline = bytes.indexOf('\n');
    bytes = newline < 0 ? QByteArray() : bytes.mid(newline + 1);
  }
  // Lines end where the file's do: a last piece without its end waits for it.
  // A line longer than a whole step is shown in pieces.
  qsizetype lastEnd = bytes.lastIndexOf('\n');
  if (lastEnd >= 0) {
    offset_ -= bytes.size() - (lastEnd + 1);
    bytes.truncate(lastEnd);
  } else if (got < kStepRead) {
    offset_ -= bytes.size();
    return;
  }
  QScrollBar *bar = verticalScrollBar();
  bool atEnd = bar->value() == bar->maximum();
  appendPlainText(QString::fromUtf8(bytes));
  if (atEnd) bar->setValue(bar->maximum());
  // More than one step came at once: the rest on the next turn.
  if (offset_ < size) settle_.start(0);
}

void TRLogViewer::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape || event->matches(QKeySequence::Close)) {
    close();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

bool TRDesktopHasTextViewer() {
  trovia::GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type("text/plain", FALSE));
  if (!app) return false;
  // A program for a terminal needs one the desktop may not have.
  if (G_IS_DESKTOP_APP_INFO(app.get()) && g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(app.get()), "Terminal"))
    return !QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator")).isEmpty();
  return true;
}

void TROpenLogFile(QPointer<TRLogViewer> &open, const QString &path, const QString &title) {
  if (TRDesktopHasTextViewer() && QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
  TRLogViewer::show(open, path, title);
}
