/*
 * Paints the application and state icons in code. One helper prepares a transparent square pixmap
 * and hands its painter and side length to a callback. The callbacks give coordinates as fractions
 * of that side, so one drawing serves every size an icon collects.
 */
#include "desktop/TRAppIcons.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace {

const QColor kBrand(0x2b, 0x6c, 0xb0);

// QPixmap needs a QGuiApplication to exist first, so the icons cannot be built during static
// initialisation.
QPixmap draw(int size, const std::function<void(QPainter &, qreal)> &paint) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  paint(p, size);
  return pixmap;
}

// The inset moves only the left edge: with s = 100, 0.02 puts it at x = 38 instead of 36, while
// the tip stays at 76.
QPainterPath triangle(qreal s, qreal inset) {
  QPainterPath path;
  path.moveTo(s * (0.36 + inset), s * 0.26);
  path.lineTo(s * 0.76, s * 0.5);
  path.lineTo(s * (0.36 + inset), s * 0.74);
  path.closeSubpath();
  return path;
}

}  // namespace

QPixmap TRAppIconPixmap(int size) {
  return draw(size, [](QPainter &p, qreal s) {
    p.setPen(Qt::NoPen);
    p.setBrush(kBrand);
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.2, s * 0.2);
    p.setBrush(Qt::white);
    p.drawPath(triangle(s, 0.0));
  });
}

QIcon TRAppIcon() {
  QIcon icon;
  for (int size : {16, 32, 64, 128, 256}) icon.addPixmap(TRAppIconPixmap(size));
  return icon;
}

QIcon TRStateIcon(int state) {
  // The state indexes a table of four colours below, so this bound and that table must change
  // together. Other values give a null icon.
  if (state < 0 || state > 3) return QIcon();
  QIcon icon;
  for (int size : {16, 22, 32, 48}) {
    icon.addPixmap(draw(size, [state](QPainter &p, qreal s) {
      static const QColor colours[] = {QColor(0x80, 0x80, 0x80), QColor(0xd0, 0x90, 0x20), QColor(0x30, 0xa0, 0x50),
                                       QColor(0xc8, 0x30, 0x30)};
      p.setPen(Qt::NoPen);
      p.setBrush(colours[state]);
      p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
      p.setBrush(Qt::white);
      switch (state) {
        case 0:  // stop
          p.drawRect(QRectF(s * 0.32, s * 0.32, s * 0.36, s * 0.36));
          break;
        case 1:  // pause
          p.drawRect(QRectF(s * 0.31, s * 0.28, s * 0.13, s * 0.44));
          p.drawRect(QRectF(s * 0.56, s * 0.28, s * 0.13, s * 0.44));
          break;
        case 2:  // play
          p.drawPath(triangle(s, 0.02));
          break;
        // With s = 100 the bar spans x 44 to 56 and the dot 43 to 57, both centred on 50.
        default:  // error
          p.drawRect(QRectF(s * 0.44, s * 0.2, s * 0.12, s * 0.38));
          p.drawEllipse(QRectF(s * 0.43, s * 0.66, s * 0.14, s * 0.14));
          break;
      }
    }));
  }
  return icon;
}
