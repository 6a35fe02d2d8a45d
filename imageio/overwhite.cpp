/*
 * Replaces transparency by white paper, in place or on a copy. ComposeOverWhite looks up a row
 * kernel for the pixel format, converts to ie24RGB when there is none, then detaches the alpha
 * channel and runs the kernel over the rows that both bitmaps have. The kernels work on raw row
 * bytes, so format and channel count travel together in a TComposer.
 */
#include "imageio/overwhite.h"

#include <algorithm>
#include <cstring>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iecolorspace.h"

bool HasSeeThroughPixels(TIEBitmap& picture) {
  if (!picture.HasAlphaChannel()) return false;
  TIEBitmap& alpha = *picture.AlphaChannel;
  alpha.SyncFull();
  return !alpha.Full;
}

void ComposeRowOverWhite(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t channels) {
  for (int32_t x = 0; x < width; ++x) {
    // Black at alpha 128 gives 255 + (-32640 >> 8) = 127; at alpha 255 the factor is 256 and black
    // stays 0.
    const int32_t a = alpha[x] + (alpha[x] == 255);
    uint8_t* p = row + int64_t(x) * channels;
    for (int32_t c = 0; c < channels; ++c) p[c] = uint8_t(255 + (((p[c] - 255) * a) >> 8));
  }
}

namespace {

// The same scale for samples of 16 bits (little-endian words, as the
// buffer keeps them).
void ComposeRow16OverWhite(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t channels) {
  for (int32_t x = 0; x < width; ++x) {
    const int32_t a = alpha[x] + (alpha[x] == 255);
    uint8_t* p = row + int64_t(x) * channels * 2;
    for (int32_t c = 0; c < channels; ++c, p += 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      // The difference lies in -65535..0, so its product with at most 256 fits in 32 bits.
      v = uint16_t(65535 + (((v - 65535) * a) >> 8));
      std::memcpy(p, &v, 2);
    }
  }
}

// Ink composed as the view shows it: its colour over white, taken back to
// ink. Opaque pixels keep their ink exactly.
void ComposeRowCmykOverWhite(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t) {
  for (int32_t x = 0; x < width; ++x) {
    // Four inks do not survive a trip through three colours unchanged, so opaque pixels must not
    // take it. Below this line alpha is under 255 and needs no step up to 256.
    if (alpha[x] == 255) continue;
    uint8_t* p = row + int64_t(x) * 4;
    TRGB c;
    CMYKToRGB(TCMYK{p[0], p[1], p[2], p[3]}, c);
    const int32_t a = alpha[x];
    const auto over = [a](uint8_t v) { return uint8_t(255 + (((v - 255) * a) >> 8)); };
    const TCMYK ink = RGBToCMYK(TRGB{over(c.b), over(c.g), over(c.r)});
    p[0] = ink.c;
    p[1] = ink.m;
    p[2] = ink.y;
    p[3] = ink.k;
  }
}

using TComposeRow = void (*)(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t channels);

struct TComposer {
  TComposeRow row;
  int32_t channels;
};

// The row kernel of a format composed as it is; none for the formats that
// become ie24RGB first.
bool ComposerOf(TIEPixelFormat pf, TOverWhiteFormats formats, TComposer& out) {
  switch (pf) {
    case ie8g:
      out = {&ComposeRowOverWhite, 1};
      return true;
    case ie24RGB:
      out = {&ComposeRowOverWhite, 3};
      return true;
    default:
      break;
  }
  if (formats != TOverWhiteFormats::Kept) return false;
  switch (pf) {
    case ieCMYK:
      out = {&ComposeRowCmykOverWhite, 4};
      return true;
    case ieGray16:
      out = {&ComposeRow16OverWhite, 1};
      return true;
    case ieRGB48:
      out = {&ComposeRow16OverWhite, 3};
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ComposeOverWhite(TIEBitmap& picture, TOverWhiteFormats formats) {
  TComposer composer{};
  if (!ComposerOf(picture.PixelFormat, formats, composer)) {
    if (!picture.ConvertPixelFormat(ie24RGB)) return false;
    // Cannot fail: ie24RGB has a kernel whatever the value of formats.
    ComposerOf(ie24RGB, formats, composer);
  }
  // Detached only after the conversion has succeeded; the local pointer frees it on return.
  const std::unique_ptr<TIEBitmap> alpha = picture.TakeAlphaChannel();
  if (!alpha) return true;
  // The smaller size keeps both row pointers in bounds; pixels outside the alpha's area keep their
  // colours.
  const int32_t width = std::min(picture.Width, alpha->Width), height = std::min(picture.Height, alpha->Height);
  TIEAccessScope readOnly(*alpha, ieaRead);
  for (int32_t y = 0; y < height; ++y)
    composer.row(static_cast<uint8_t*>(picture.GetScanlineForWrite(y)),
                 static_cast<const uint8_t*>(alpha->GetScanline(y)), width, composer.channels);
  picture.ReleaseMappedRows();
  alpha->ReleaseMappedRows();
  return true;
}

std::unique_ptr<TIEBitmap> FlattenedOverWhite(TIEBitmap& picture, TOverWhiteFormats formats) {
  auto copy = std::make_unique<TIEBitmap>();
  // A failure in either step drops the partial copy.
  if (!copy->Assign(picture) || !ComposeOverWhite(*copy, formats)) return nullptr;
  return copy;
}
