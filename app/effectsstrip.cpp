/*
 * Fills a vertical list with small pictures of one document. Both show calls empty the strip and
 * record the owner before adding entries, so nothing from an earlier document remains. The variant
 * path also keeps a full-size copy as the base, while the colour offsets are applied here to
 * thumbnails alone.
 */
#include "app/effectsstrip.h"

#include <QIcon>
#include <QPixmap>

#include "app/childform.h"
#include "imagemodel/iebitmap.h"
#include "qtadapters/qtimage.h"
#include "processing/ieproc.h"

namespace {

// A copy of the picture at most kThumbnailWidth pixels wide.
bool MakeThumbnail(TIEBitmap& picture, TIEBitmap& thumbnail) {
  if (picture.IsEmpty()) return false;
  // A picture 90 pixels wide or less is copied, never enlarged.
  if (picture.Width <= TEffectsStrip::kThumbnailWidth) return thumbnail.Assign(picture);
  TViruzIvProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedIEBitmap(&picture);
  return proc.ResampleToBitmap(thumbnail, TEffectsStrip::kThumbnailWidth, -1, rfFastLinear);
}

}  // namespace

TEffectsStrip::TEffectsStrip(QWidget* parent) : QListWidget(parent) {
  setObjectName(QStringLiteral("ViruzIvMViewEffects"));
  setViewMode(QListView::IconMode);
  setFlow(QListView::TopToBottom);
  setWrapping(false);
  setMovement(QListView::Static);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setIconSize(QSize(kThumbnailWidth, kThumbnailWidth));
  setSpacing(4);
  setFixedWidth(kWidth);
  // The work space's colour behind the thumbnails, a navy frame around the
  // chosen one.
  setStyleSheet(
      QStringLiteral("QListWidget { background: palette(dark); }"
                     "QListWidget::item:selected { border: 2px solid navy; }"));
}

// Defined here, where TIEBitmap is a complete type, as the unique_ptr needs to delete it.
TEffectsStrip::~TEffectsStrip() = default;

void TEffectsStrip::Empty() {
  clear();
  owner_ = nullptr;
  base_.reset();
}

void TEffectsStrip::AddEntry(TIEBitmap& thumbnail) {
  const QImage image = IEBitmapToQImage(thumbnail);
  // Passing the list as parent appends the item and hands over its ownership; clear() deletes it.
  auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(image)), QString(), this);
  // A thumbnail 60 pixels high gets a cell of 98 by 68.
  item->setSizeHint(QSize(kThumbnailWidth + 8, image.height() + 8));
}

void TEffectsStrip::ShowPicture(TChildForm* owner, TIEBitmap& picture) {
  Empty();
  owner_ = owner;
  TIEBitmap thumbnail;
  if (MakeThumbnail(picture, thumbnail)) AddEntry(thumbnail);
}

void TEffectsStrip::ShowVariants(TChildForm* owner, TIEBitmap& picture) {
  Empty();
  owner_ = owner;
  base_ = std::make_unique<TIEBitmap>();
  if (!base_->Assign(picture)) {
    base_.reset();
    return;
  }
  TIEBitmap thumbnail;
  // On failure the strip has no entries, but owner and base stay set.
  if (!MakeThumbnail(picture, thumbnail)) return;
  AddEntry(thumbnail);
  for (const TColorVariant& v : kColorVariants) {
    // Every entry keeps its place, so its index names its offsets.
    TIEBitmap variant;
    // Each cast starts from the plain thumbnail, so offsets don't add up: row 3 shows only {30,
    // -9, -44}.
    if (!variant.Assign(thumbnail)) {
      AddEntry(thumbnail);
      continue;
    }
    TViruzIvProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedIEBitmap(&variant);
    proc.IntensityRGBall(v.Red, v.Green, v.Blue);
    AddEntry(variant);
  }
  setCurrentRow(0);
}
