#include "web_support.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QStandardPaths>
#include <QTest>
#include <QWebEngineView>

#include <memory>
#include <optional>

#include "jsc/TRWebScript.h"

void trovia_test_before_application() {
  // The application's spelling dictionary, where the build made one.
  if (QFileInfo::exists(QStringLiteral(TROVIA_DICTIONARIES)))
    qputenv("QTWEBENGINE_DICTIONARIES_PATH", TROVIA_DICTIONARIES);
  TRWebScript::prepareProcess();
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName("Trovia");
  QCoreApplication::setApplicationName("Trovia");
}

namespace trovia::test {

QString eval(TRWindow *win, const QString &expression, int ms) {
  // The main window makes its page once it has been drawn.
  if (!waitUntil([&] { return win->page() != nullptr; })) return QStringLiteral("<no page>");
  auto result = std::make_shared<std::optional<QString>>();
  win->page()->runJavaScript(
      QStringLiteral("(function(){ var r = (%1); return r === undefined ? 'undefined' : JSON.stringify(r); })()")
          .arg(expression),
      [result](const QVariant &v) { *result = v.toString(); });
  // A script sent while the page is being replaced may never answer.
  if (!waitUntil([&] { return result->has_value(); }, ms)) return QStringLiteral("<timeout>");
  return **result;
}

::testing::AssertionResult loaded(TRWindow *win, const QString &url) {
  // The document itself tells: the page's URL changes before it loads.
  QString expected = QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact));
  if (waitUntil([&] {
        return eval(win, "[location.href]", 3000) == expected && eval(win, "document.readyState", 3000) == "\"complete\"";
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window shows "
                                       << eval(win, "[location.href, document.readyState]", 3000).toStdString()
                                       << " (loading: " << (win->page() && win->page()->isLoading()) << ")";
}

void screenshot(QWidget *win, const QString &name) {
  QString dir = QStringLiteral(TROVIA_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  pump(300);  // let the compositor draw the last frame
  win->grab().save(dir + "/" + name + ".png");
}

void choose(QFileDialog *panel, const QString &path) {
  // Typed into the name field, as a user would.
  auto *name = panel->findChild<QLineEdit *>("fileNameEdit");
  ASSERT_TRUE(name);
  panel->setDirectory(QFileInfo(path).absolutePath());
  name->setText(path);
  waitUntil([&] { return panel->selectedFiles() == QStringList{path}; });
  static_cast<QDialog *>(panel)->accept();  // as the OK button does
}


// Clicks near the left end of the page element `id` with `button`. The
// first input events after a load can be lost before the page has drawn,
// so the click is repeated until the page has seen its press.
void clickElement(TRWindow *win, const char *id, Qt::MouseButton button) {
  QString where = eval(win, QStringLiteral("(function(){ var r = document.getElementById('%1').getBoundingClientRect();"
                                           " if (!window.presses) { window.presses = 0; addEventListener('mousedown',"
                                           " function () { ++window.presses; }, true); }"
                                           " return [r.left + 12, r.top + r.height / 2]; })()")
                                .arg(id));
  QJsonArray box = QJsonDocument::fromJson(where.toUtf8()).array();
  QPoint at(box[0].toInt(), box[1].toInt());
  QWidget *target = win->web()->focusProxy();
  QString before = eval(win, "window.presses");
  for (int attempt = 0; attempt < 20; ++attempt) {
    QTest::mouseMove(target, at);
    QTest::mousePress(target, button, Qt::NoModifier, at);
    QTest::mouseRelease(target, button, Qt::NoModifier, at);
    // A click the page missed is made again: the wait is a retry interval.
    if (waitUntil([&] { return eval(win, "window.presses", 3000) != before; }, 2000)) return;
  }
  ADD_FAILURE() << "the page saw no click on " << id;
}

// The texts of the next context menu, which is then closed, after choosing
// its item `pick` when one is named.
QStringList menuAfter(const std::function<void()> &open, const QString &pick) {
  QStringList texts;
  bool shown = false;
  QTimer reader;
  QObject::connect(&reader, &QTimer::timeout, [&] {
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!menu) return;
    if (!shown) {
      for (QAction *action : menu->actions()) texts << action->text().remove('&');
      for (QAction *action : menu->actions())
        if (!pick.isEmpty() && action->text().remove('&') == pick) action->trigger();
    }
    shown = true;
    menu->close();
  });
  reader.start(50);
  open();
  waitUntil([&] { return shown; });
  pump(1000);  // menus of repeated clicks close too
  return texts;
}


}  // namespace trovia::test
