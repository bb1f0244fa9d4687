#include "web/TRZoom.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWebEngineView>

#include <algorithm>
#include <array>

namespace {

constexpr std::array<double, 10> kSteps = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0, 3.0};

// The next step up (`up`) or down from `factor`.
double nextStep(double factor, bool up) {
  if (up) {
    for (double s : kSteps)
      if (s > factor + 0.01) return s;
    return kSteps.back();
  }
  for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it)
    if (*it < factor - 0.01) return *it;
  return kSteps.front();
}

void bind(QWidget *window, const QList<QKeySequence> &keys, QWebEngineView *view, double (*to)(double)) {
  for (const QKeySequence &key : keys) {
    auto *shortcut = new QShortcut(key, window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, view, [view, to] { view->setZoomFactor(to(view->zoomFactor())); });
  }
}

}  // namespace

void TRAddZoomShortcuts(QWidget *window, QWebEngineView *view) {
  bind(window, {QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Equal)}, view,
       [](double f) { return nextStep(f, true); });
  bind(window, {QKeySequence::ZoomOut}, view, [](double f) { return nextStep(f, false); });
  bind(window, {QKeySequence(Qt::CTRL | Qt::Key_0)}, view, [](double) { return 1.0; });
}
