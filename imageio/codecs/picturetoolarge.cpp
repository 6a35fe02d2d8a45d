/*
 * Finds out why a picture could not be made and aborts with that reason, testing the budget, the
 * pixel limit and the side length in turn, with memory as what remains.
 */
#include "imageio/codecs/picturetoolarge.h"

#include <algorithm>
#include <string>

#include "imageio/iocodeccontext.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieresources.h"

void AbortPictureTooLarge(const TIOProgressRecord& progress, int64_t width, int64_t height) {
  TIEResourceBudget* budget = CurrentResourceBudget();
  if (budget && !budget->AllowPixels(width, height)) {
    progress.Abort();  // the budget gave the reason
    return;
  }
  const int64_t limit = budget ? budget->Limits().MaxPixels : DefaultResourceLimits.MaxPixels;
  // Dividing avoids overflow in width x height, and the max avoids division by zero. With limit
  // 100 and height 30 the quotient is 3, so width 4 is refused.
  if (limit > 0 && width > limit / std::max<int64_t>(height, 1)) {
    progress.Abort(iearTooLarge, TIEResourceBudget::PixelsText(width, height, limit));
    return;
  }
  if (width > kMaxImageSide || height > kMaxImageSide) {
    progress.Abort(iearTooLarge, "it is " + std::to_string(width) + " x " + std::to_string(height) +
                                     " pixels, a side longer than the " + std::to_string(kMaxImageSide) +
                                     " pixels a picture may have");
    return;
  }
  progress.Abort(iearTooLarge, kOutOfMemoryText);
}
