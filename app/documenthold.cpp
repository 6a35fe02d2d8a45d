#include "app/documenthold.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QWidget>

namespace {

int g_holds = 0;

bool Within(const QWidget* w, const QWidget* window) {
  if (!window) return false;
  for (const QWidget* p = w; p; p = p->parentWidget())
    if (p == window) return true;
  return false;
}

}  // namespace

TDocumentHold::TDocumentHold() : modalBefore_(QApplication::activeModalWidget()) {
  ++g_holds;
  qApp->installEventFilter(this);
}

TDocumentHold::~TDocumentHold() {
  qApp->removeEventFilter(this);
  --g_holds;
  // A menu title the pointer lit during the hold would stay lit: a click on
  // it was held off (and brings the run's dialog over the pointer), and the
  // window system tells nobody that the pointer left while the button was
  // down. The menu bars hear it now; one the pointer is still over lights
  // again as soon as it moves.
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QMenuBar* bar : top->findChildren<QMenuBar*>())
      if (bar->activeAction()) {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(bar, &leave);
      }
}

bool TDocumentHold::Active() { return g_holds > 0; }

bool TDocumentHold::OfTheRun(const QWidget* w) const {
  if (Within(w, admitted_)) return true;
  const QWidget* modal = QApplication::activeModalWidget();
  return modal != modalBefore_ && Within(w, modal);
}

bool TDocumentHold::eventFilter(QObject* watched, QEvent* event) {
  // Window-system events reach the widgets next and are judged there;
  // shortcuts go to actions, which are no widgets.
  if (const auto* w = qobject_cast<const QWidget*>(watched)) {
    if (OfTheRun(w)) return false;
  } else if (event->type() != QEvent::Shortcut) {
    return false;
  } else if (const auto* owner = qobject_cast<const QWidget*>(watched->parent()); owner && OfTheRun(owner)) {
    // A shortcut of the run's own dialog: Escape on its Cancel.
    return false;
  }
  if (OnHeldInput && (event->type() == QEvent::MouseButtonPress ||
                      (event->type() == QEvent::WindowActivate && static_cast<const QWidget*>(watched)->isWindow())))
    OnHeldInput();
  switch (event->type()) {
    case QEvent::KeyPress:
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) EscapePressed = true;
      [[fallthrough]];
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::Close:
      // Ignored as well as swallowed: a close event that nobody answered
      // counts as accepted, and the window would close.
      event->ignore();
      return true;
    default:
      return QObject::eventFilter(watched, event);
  }
}
