// The strip of colour variants at the right edge of the frame.
#include <QCheckBox>
#include <QDockWidget>

#include "app/adjustcommands.h"
#include "app/childform.h"
#include "app/effectsstrip.h"
#include "app/imageview.h"
#include "app/mainform.h"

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
