#include "imageio/overwhite.h"

#include <algorithm>

#include "imagemodel/ieaccessscope.h"

bool HasSeeThroughPixels(TIEBitmap& picture) {
  if (!picture.HasAlphaChannel()) return false;
  TIEBitmap& alpha = *picture.AlphaChannel;
  alpha.SyncFull();
  return !alpha.Full;
}

void ComposeRowOverWhite(uint8_t* row, const uint8_t* alpha, int32_t width, int32_t channels) {
  for (int32_t x = 0; x < width; ++x) {
    const int32_t a = alpha[x] + (alpha[x] == 255);
    uint8_t* p = row + int64_t(x) * channels;
    for (int32_t c = 0; c < channels; ++c) p[c] = uint8_t(255 + (((p[c] - 255) * a) >> 8));
  }
}

std::unique_ptr<TIEBitmap> FlattenedOverWhite(TIEBitmap& picture) {
  auto copy = std::make_unique<TIEBitmap>();
  if (!copy->Assign(picture)) return nullptr;
  if (copy->PixelFormat != ie8g && copy->PixelFormat != ie24RGB && !copy->ConvertPixelFormat(ie24RGB)) return nullptr;
  const std::unique_ptr<TIEBitmap> alpha = copy->TakeAlphaChannel();
  if (!alpha) return copy;
  const int32_t channels = copy->PixelFormat == ie8g ? 1 : 3;
  const int32_t width = std::min(copy->Width, alpha->Width), height = std::min(copy->Height, alpha->Height);
  TIEAccessScope readOnly(*alpha, ieaRead);
  for (int32_t y = 0; y < height; ++y)
    ComposeRowOverWhite(static_cast<uint8_t*>(copy->GetScanlineForWrite(y)),
                        static_cast<const uint8_t*>(alpha->GetScanline(y)), width, channels);
  copy->ReleaseMappedRows();
  alpha->ReleaseMappedRows();
  return copy;
}
