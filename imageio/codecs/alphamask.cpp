/*
 * Prepares an opaque mask, reusing the caller's object if given.
 */
#include "imageio/codecs/alphamask.h"

bool PrepareAlphaMask(std::unique_ptr<TIEMask>& mask, int32_t width, int32_t height) {
  if (!mask) mask = std::make_unique<TIEMask>();
  if (!mask->AllocateBits(width, height, 8)) {
    mask.reset();
    return false;
  }
  // Pixels not written later stay opaque.
  mask->Fill(255);
  return true;
}
