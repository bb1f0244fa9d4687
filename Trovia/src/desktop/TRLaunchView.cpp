/*
 * Stacks an icon and two centred labels in the middle of the widget. setState replaces both texts
 * together, and the first paint emits drawn once, so a listener can tell when the view has been
 * painted.
 */
#include "desktop/TRLaunchView.h"

#include <QAccessible>
#include <QLabel>
#include <QVBoxLayout>

#include "desktop/TRAppIcons.h"

TRLaunchView::TRLaunchView(QWidget *parent) : QWidget(parent) {
  auto *icon = new QLabel(this);
  icon->setPixmap(TRAppIconPixmap(84));
  icon->setAlignment(Qt::AlignCenter);
  state_ = new QLabel(this);
  state_->setAlignment(Qt::AlignCenter);
  title_ = new QLabel(this);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  QFont heading = title_->font();
  heading.setPointSizeF(heading.pointSizeF() * 1.4);
  heading.setWeight(QFont::DemiBold);
  title_->setFont(heading);

  auto *layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(icon);
  layout->addSpacing(12);
  layout->addWidget(state_);
  layout->addWidget(title_);
  layout->addStretch();
  setAutoFillBackground(true);
}

void TRLaunchView::setState(const QString &state, const QString &title) {
  // An unchanged pair stops here, so repeated reports of one state are not announced again.
  if (state_->text() == state && title_->text() == title) return;
  state_->setText(state);
  title_->setText(title);
  setAccessibleName(title);
  // A screen reader hears the change as the web status page would say it.
  if (isVisible()) {
    QAccessibleEvent event(title_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void TRLaunchView::paintEvent(QPaintEvent *event) {
  QWidget::paintEvent(event);
  if (!drawn_) {
    // Set before the signal goes out, so a repaint during a slot cannot emit it twice.
    drawn_ = true;
    Q_EMIT drawn();
  }
}
