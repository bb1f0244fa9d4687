// Modal alerts: buttons in the given order, answers, title.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "desktop/TRAlert.h"
#include "app_support.h"

using namespace trovia::test;

// Alerts need a screen, not a window system.
void trovia_test_before_application() { qputenv("QT_QPA_PLATFORM", "offscreen"); }

namespace {

TEST(Alerts, ButtonsAnswersAndTitle) {
  QList<ShownDialog> seen;
  {
    // The driver must exist before the alert opens, because the call blocks until a button is
    // pressed. Its block ends before the next driver is made, so two never compete for one alert.
    DialogDriver answer("Cancel");
    // The answer is 1000 plus the button's position counted from 0, so Cancel, the second, gives
    // 1001.
    EXPECT_EQ(TRDialogInfo("Start server to edit preferences?", QString(), "Start", "Cancel"), 1001);
    seen += answer.seen();
  }
  {
    DialogDriver answer("Start");
    EXPECT_EQ(TRDialogInfo("Start server to edit preferences?", QString(), "Start", "Cancel"), 1000);
    seen += answer.seen();
  }
  {
    DialogDriver answer("Three");
    EXPECT_EQ(TRDialogError("m", "i", "One", "Two", "Three"), 1002);
    seen += answer.seen();
  }
  {
    DialogDriver answer("OK");
    // No first button: only the default one, whatever follows.
    EXPECT_EQ(TRDialogAlert(TRAlertWarning, "Lonely", QString(), QString(), "Second"), 1000);
    seen += answer.seen();
  }
  // Guards the indexing below; the alerts are stored in the order in which they were shown.
  ASSERT_EQ(seen.size(), 4);
  EXPECT_EQ(seen[0].buttons, (QStringList{"Start", "Cancel"}));
  EXPECT_EQ(seen[2].informative, "i");
  EXPECT_EQ(seen[2].buttons, (QStringList{"One", "Two", "Three"}));
  EXPECT_EQ(seen[3].buttons, QStringList{"OK"});
  // The test program is not in a bundle: the process name titles the alert.
  EXPECT_EQ(seen[3].title, QString::fromLocal8Bit(program_invocation_short_name));
}

TEST(Alerts, PosixErrorShowsTheSystemText) {
  DialogDriver answer("OK");
  // A reference to the driver's own list, so it shows the alert that is recorded only afterwards.
  const QList<ShownDialog> &seen = answer.seen();
  TRAlertPosixError(EPERM);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen[0].text.contains("Operation not permitted"));
}

// Answers the next alert by `act`, after noting its buttons from left to right.
int answerWith(const std::function<void(QMessageBox *)> &act, QStringList *shownOrder) {
  // The alert runs its own event loop inside the call at the end, and this timer fires there. It
  // tries every 50 ms until the box is visible and stops before `act`, so the alert is answered
  // once.
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    timer.stop();
    QList<QAbstractButton *> buttons = box->buttons();
    // buttons() does not promise the order on screen, so they are sorted by their global x
    // position.
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton *a, QAbstractButton *b) {
      return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    shownOrder->clear();
    // Removes the "&" that marks a keyboard shortcut in a button's text.
    for (QAbstractButton *b : buttons) *shownOrder << b->text().remove('&');
    act(box);
  });
  timer.start(50);
  // The lambda refers to locals of this function, which stay valid because the call returns only
  // once the alert is closed.
  return TRDialogAlert(TRAlertWarning, "Keep the server running?", QString(), "Stop", "Keep", "Cancel");
}

TEST(Alerts, ThreeButtonsInTheGivenOrderAndEscapeOrCloseAnswerTheLast) {
  QStringList order;
  // Escape and closing the window must both give the last button, so dismissing the alert counts
  // as Cancel and never as Stop. Return picks the first button, the default.
  EXPECT_EQ(answerWith([](QMessageBox *box) {
              QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
              QApplication::sendEvent(box, &escape);
            }, &order),
            TRAlertThirdButton);
  EXPECT_EQ(order, (QStringList{"Stop", "Keep", "Cancel"}));
  EXPECT_EQ(answerWith([](QMessageBox *box) { box->close(); }, &order), TRAlertThirdButton);
  EXPECT_EQ(answerWith([](QMessageBox *box) {
              QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
              QApplication::sendEvent(box, &enter);
            }, &order),
            TRAlertFirstButton);
}

}  // namespace
