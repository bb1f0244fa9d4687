// Answering modal dialogs, and the main of the tests with windows.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include "app_support.h"

namespace trovia::test {

struct DialogDriver::Impl {
  QTimer timer;
};

DialogDriver::DialogDriver(QString button, bool tick)
    : impl_(std::make_unique<Impl>()), seen_(std::make_shared<QList<ShownDialog>>()) {
  impl_->timer.setInterval(50);
  QObject::connect(&impl_->timer, &QTimer::timeout, [button, tick, seen = seen_] {
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal) return;
    ShownDialog d;
    d.title = modal->windowTitle();
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (box) {
      d.text = box->text();
      d.informative = box->informativeText();
      for (QAbstractButton *b : box->buttons()) d.buttons << b->text().remove('&');
      if (box->checkBox()) {
        d.checkbox = box->checkBox()->text().remove('&');
        if (tick) box->checkBox()->setChecked(true);
      }
    }
    for (QLabel *label : modal->findChildren<QLabel *>())
      if (!label->text().isEmpty() && (label->textFormat() == Qt::RichText ||
                                       (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))))
        d.richLabels << label->text();
    seen->append(d);
    if (!button.isEmpty()) {
      for (QAbstractButton *b : modal->findChildren<QAbstractButton *>())
        if (b->text().remove('&') == button && b->isVisible()) {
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

DialogDriver::~DialogDriver() = default;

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
