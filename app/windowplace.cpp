#include "app/windowplace.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

QRect KeepInside(const QRect& area, QRect rect) {
  if (area.isEmpty()) return rect;
  rect.setWidth(std::min(rect.width(), area.width()));
  rect.setHeight(std::min(rect.height(), area.height()));
  rect.moveLeft(std::clamp(rect.left(), area.left(), area.right() - rect.width() + 1));
  rect.moveTop(std::clamp(rect.top(), area.top(), area.bottom() - rect.height() + 1));
  return rect;
}

QRect AvailableScreenArea(const QPoint& point) {
  QScreen* screen = QGuiApplication::screenAt(point);
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

namespace {

// The frame the window system reports for `w`: none before it knows it.
QMargins MeasuredFrame(const QWidget* w) {
  if (!w) return {};
  const QRect frame = w->frameGeometry(), client = w->geometry();
  return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
          frame.bottom() - client.bottom()};
}

}  // namespace

QMargins WindowFrameMargins(const QWidget* window) {
  const QMargins own = MeasuredFrame(window);
  if (!own.isNull()) return own;
  for (const QWidget* w = window ? window->parentWidget() : nullptr; w; w = w->parentWidget()) {
    const QMargins m = MeasuredFrame(w->window());
    if (!m.isNull()) return m;
  }
  // Before the window manager has framed a window its frame is unknown:
  // a title bar and borders a little larger than most are assumed, so
  // that the window is not put past the area's edge.
  const int title = window ? window->style()->pixelMetric(QStyle::PM_TitleBarHeight) : 0;
  return {4, std::max(title, 30), 4, 6};
}

void PlaceWindow(QWidget* window, const QRect& client) {
  const QMargins m = WindowFrameMargins(window);
  const QRect frame = KeepInside(AvailableScreenArea(client.center()), client.marginsAdded(m));
  window->setGeometry(frame.marginsRemoved(m));
}

void PlaceWindowAt(QWidget* window, int left, int top) {
  QSize size = window->size();
  if (!window->testAttribute(Qt::WA_Resized)) {
    window->ensurePolished();
    size = window->sizeHint().expandedTo(window->minimumSizeHint()).expandedTo(window->minimumSize());
  }
  PlaceWindow(window, QRect(QPoint(left, top), size));
}
