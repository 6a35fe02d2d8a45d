#pragma once
// A picture with a soft drop shadow, as Tools > Add Picture Shadow leaves
// it: an opaque picture inside a border of black at a low alpha.

#include <memory>

#include "imagemodel/iebitmap.h"

namespace iotest {

constexpr int32_t kShadowBorder = 4;
constexpr uint8_t kShadowAlpha = 64;
// Black at kShadowAlpha over white: 255 + floor(-255 x 64 / 256).
constexpr uint8_t kShadowOverWhite = 191;
// The opaque picture's colour (blue, green, red).
constexpr TRGB kShadowedColour{200, 120, 40};

// A w x h picture in `format` (ie24RGB, ie8g or any other the conversion
// reaches) with the border `border` pixels wide. Null when the conversion
// fails.
inline std::unique_ptr<TIEBitmap> ShadowPicture(int32_t w, int32_t h, TIEPixelFormat format = ie24RGB,
                                                int32_t border = kShadowBorder) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  b->Fill(0);
  TIEBitmap* alpha = b->GetAlphaChannel();
  alpha->Fill(kShadowAlpha);
  for (int32_t y = border; y < h - border; ++y)
    for (int32_t x = border; x < w - border; ++x) {
      b->SetPixelRGB(x, y, kShadowedColour);
      b->SetAlphaPixel(x, y, 255);
    }
  if (format != ie24RGB && !b->SetPixelFormat(format)) return nullptr;
  return b;
}

}  // namespace iotest
