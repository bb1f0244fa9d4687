// Answering modal dialogs, and the main of the tests with windows.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "app_support.h"

namespace trovia::test {

struct DialogAnswerer::Impl {
  QString button;
  QList<SeenDialog> *seen;
  QTimer timer;
};

DialogAnswerer::DialogAnswerer(QString button, QList<SeenDialog> *seen) : impl_(std::make_unique<Impl>()) {
  impl_->button = std::move(button);
  impl_->seen = seen;
  impl_->timer.setInterval(50);
  QObject::connect(&impl_->timer, &QTimer::timeout, [impl = impl_.get()] {
    QWidget *modal = QApplication::activeModalWidget();
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (!modal) return;
    SeenDialog dialog;
    dialog.title = modal->windowTitle();
    if (box) {
      dialog.text = box->text();
      dialog.informative = box->informativeText();
      for (QAbstractButton *b : box->buttons()) dialog.buttons << b->text().remove('&');
    }
    if (impl->seen) impl->seen->append(dialog);
    if (box && !impl->button.isEmpty()) {
      for (QAbstractButton *b : box->buttons())
        if (b->text().remove('&') == impl->button) {
          b->click();
          return;
        }
    }
    if (!impl->button.isEmpty() && !box) {
      for (auto *b : modal->findChildren<QAbstractButton *>())
        if (b->text().remove('&') == impl->button && b->isVisible()) {
          b->click();
          return;
        }
    }
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(modal, &escape);
    if (QApplication::activeModalWidget() == modal) modal->close();
  });
  impl_->timer.start();
}

DialogAnswerer::~DialogAnswerer() = default;

}  // namespace trovia::test

// Suites that need work done before the application object exists (the web
// engine's URL schemes) define this.
__attribute__((weak)) void trovia_test_before_application();

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (trovia_test_before_application) trovia_test_before_application();
  trovia::test::captureLogLines();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
