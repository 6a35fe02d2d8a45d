// The strip of colour variants at the right edge of the frame.
#include <algorithm>

#include <QCheckBox>
#include <QDockWidget>
#include <QLayout>
#include <QMdiArea>
#include <QMdiSubWindow>

#include "app/adjustcommands.h"
#include "app/childform.h"
#include "app/effectsstrip.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "app/windowplace.h"

void TMainForm::CreateEffectsStrip() {
  effectsStrip_ = new TEffectsStrip(this);
  // A dock without a title bar: the strip is fixed at the right edge.
  effectsDock_ = new QDockWidget(this);
  effectsDock_->setObjectName(QStringLiteral("EffectsDock"));
  effectsDock_->setTitleBarWidget(new QWidget(effectsDock_));
  effectsDock_->setFeatures(QDockWidget::NoDockWidgetFeatures);
  effectsDock_->setWidget(effectsStrip_);
  addDockWidget(Qt::RightDockWidgetArea, effectsDock_);
  effectsDock_->hide();
  connect(effectsStrip_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { adjust_->EffectsStripSelect(effectsStrip_->row(item)); });
  connect(thumbnailShow_, &QCheckBox::clicked, adjust_.get(), &TAdjustCommands::ThumbnailShowClick);
}

void TMainForm::ShowEffectsStrip() {
  if (!effectsDock_->isHidden()) return;
  effectsDock_->show();
  // The work space is narrower at once, not at the next layout pass, so
  // that the document windows can be measured against it.
  layout()->activate();
  const QRect area(QPoint(0, 0), workSpace_->viewport()->size());
  for (QMdiSubWindow* w : workSpace_->subWindowList()) {
    if (w->isMinimized() || w->isMaximized() || w->geometry().right() <= area.right()) continue;
    // A window reaching under the strip loses the part there; one that
    // would then be too narrow moves left instead.
    QRect place = w->geometry();
    place.setRight(std::max(area.right(), place.left() + w->minimumSizeHint().width() - 1));
    w->setGeometry(KeepInside(area, place));
  }
}

void TMainForm::EffectsStripFollow(TChildForm* child, bool hide) {
  if (!effectsStrip_) return;
  if (!child) {
    effectsStrip_->Empty();
    if (hide) {
      effectsDock_->hide();
      thumbnailShow_->hide();
    }
    return;
  }
  // A hidden strip keeps nothing: only the Color command shows it, and that
  // makes every entry afresh. This spares every open a reduction of the
  // whole picture that nobody would see.
  if (effectsDock_->isHidden()) {
    effectsStrip_->Empty();
    return;
  }
  // Entry 0 shows the document that became active; the variants of
  // another document are gone with it.
  if (child != effectsStrip_->Owner() || !effectsStrip_->Base())
    effectsStrip_->ShowPicture(child, *child->View()->GetIEBitmap());
}
