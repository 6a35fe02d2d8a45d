// Rotation of the whole picture by any angle. Multiples of 90 degrees are
// exact quarter turns in every pixel format; other angles go to the core
// the format and the antialias mode choose. The alpha channel is turned by
// the same mapping as the picture, so it keeps the picture's size, and the
// corners the rotation uncovers are transparent.

#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include "imagemodel/iehelpers.h"
#include "imagemodel/ierotate.h"
#include "processing/ieproc.h"
#include "processing/ieproc_geometry.h"
#include "processing/ierotateinterp.h"
#include "processing/ierotatenearest.h"
#include "processing/ierowloop.h"

namespace {

// The quarter turn of a multiple of 90 degrees (counter-clockwise).
TIEOrientOp QuarterTurnOf(double angle) {
  const int64_t turns = (int64_t(angle) / 90 % 4 + 4) % 4;
  constexpr TIEOrientOp kOps[4] = {TIEOrientOp::Identity, TIEOrientOp::Rotate90CCW, TIEOrientOp::Rotate180,
                                   TIEOrientOp::Rotate90CW};
  return kOps[turns];
}

// True when every core's result for a w x h picture (framed by 3 pixels)
// fits a buffer.
bool RotatedSizeFits(int32_t w, int32_t h, double angle) {
  const double theta = M_PI * angle / 180.0;
  const double c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
  const double fw = double(w) + 8, fh = double(h) + 8;
  return c * fw + s * fh <= kMaxImageSide && s * fw + c * fh <= kMaxImageSide;
}

// Identifies the picture's storage, to tell whether a core replaced it.
struct TStorageId {
  int32_t w, h;
  const void* bits;
  const void* file;
  explicit TStorageId(const TIEBitmap& b) : w(b.Width), h(b.Height), bits(b.Bits), file(b.FileBuffer.get()) {}
  bool operator==(const TStorageId&) const = default;
};

std::string RotateCaption(double angle) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, angle);
  return "Rotate " + std::string(buf, res.ptr);
}

}  // namespace

void TViruzIvProc::Rotate(double angle, bool antiAlias, uint8_t antialiasMode, TColor background) {
  if (angle == 0 || !std::isfinite(angle)) return;
  if (!PrepareBitmap(AllowAnyFormat)) return;
  TIEBitmap& picture = *workBitmap_;
  if (picture.IsEmpty() || !RotatedSizeFits(picture.Width, picture.Height, angle)) return;
  Aborting = false;
  // Whether an entry of this call lies on top of the undo list: only then
  // may a failure or a cancel take it back.
  const bool snapshot = ierowloop::TakesSnapshot(*this);
  if (AutoUndo && !SaveUndoNamed(RotateCaption(angle), ieuImage)) return;
  if (background == -1) background = GetBackground();

  if (IsMultipleOf90(angle)) {
    if (!OrientBitmapInPlace(picture, QuarterTurnOf(angle), true)) {
      if (snapshot) DropNewestUndo();
      return;
    }
  } else {
    const TIEPixelFormat pf = picture.PixelFormat;
    std::unique_ptr<TIEBitmap> alpha;
    if (picture.HasAlphaChannel()) {
      alpha = std::make_unique<TIEBitmap>();
      PlaceBeside(*alpha, picture);
      if (!alpha->Assign(*picture.AlphaChannel)) {
        if (snapshot) DropNewestUndo();
        return;
      }
    }
    const TStorageId before(picture);
    if (pf == ie24RGB && antiAlias && antialiasMode != 0) {
      if (alpha) RotateInterpolated8(*alpha, 0, antialiasMode, angle);
      RotateInterpolated24(picture, background, antialiasMode, this, OnProgress, angle);
    } else if (pf == ie24RGB || pf == ie1g) {
      if (alpha) {
        if (pf == ie1g)
          Rotate8Bit(*alpha, 0, angle);
        else
          RotateBitmap8(*alpha, antiAlias, 0, nullptr, nullptr, angle);
      }
      RotateBitmap(picture, antiAlias, this, OnProgress, TColor2TRGB(background), angle);
    } else {
      // The alpha channel takes the picture's own mapping, frame included.
      if (alpha) RotateNearestAny(*alpha, 0, nullptr, nullptr, angle);
      RotateNearestAny(picture, background, this, OnProgress, angle);
    }
    if (TStorageId(picture) == before) {
      // The core could not get its memory: nothing turned.
      if (snapshot) DropNewestUndo();
      return;
    }
    if (alpha) {
      // Same mapping, same size; a canvas fit only guards against a core
      // that failed on the alpha channel alone.
      if (alpha->Width != picture.Width || alpha->Height != picture.Height)
        alpha->SetCanvasSize(picture.Width, picture.Height, 0, 0, 1, 1);
      if (alpha->Width == picture.Width && alpha->Height == picture.Height) {
        picture.ReplaceAlphaChannel(std::move(alpha));
      } else {
        picture.RemoveAlphaChannel();
      }
    }
  }
  if (Aborting && snapshot) {
    // Cancelled while it ran: back to the picture as it was. (Without an
    // undo entry the turned picture stays.)
    ierowloop::Abandon(*this, nullptr, true, false);
    return;
  }
  Update();
  NotifyFinished();
}
