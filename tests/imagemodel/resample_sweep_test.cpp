// Every resampler over a sweep of small sizes, both directions on each axis:
// under the sanitizers this catches any read or write outside a row or a
// table at the edges, and a flat picture must stay flat.

#include <gtest/gtest.h>

#include "imagemodel/ieresample_area.h"
#include "imagemodel/ieresample_fast.h"
#include "resample_support.h"

namespace {

using lftest::NewBitmap;

std::unique_ptr<TIEBitmap> Flat(int32_t w, int32_t h, TIEPixelFormat pf, int value) {
  auto bmp = NewBitmap(w, h, pf);
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(bmp->GetScanline(y));
    const int32_t bytes = (w * bmp->BitCount + 7) / 8;
    for (int32_t i = 0; i < bytes; ++i) p[i] = uint8_t(value);
  }
  return bmp;
}

// Every sample byte of the picture within lo..hi.
void ExpectWithin(TIEBitmap& bmp, int lo, int hi) {
  const int32_t bytes = (bmp.Width * bmp.BitCount + 7) / 8;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    const auto* p = static_cast<const uint8_t*>(bmp.GetScanline(y));
    for (int32_t i = 0; i < bytes; ++i) {
      ASSERT_GE(p[i], lo) << "row " << y << " byte " << i;
      ASSERT_LE(p[i], hi) << "row " << y << " byte " << i;
    }
  }
}

const int32_t kSizes[] = {1, 2, 3, 5, 8, 13};

TEST(ResamplerSweep, FlatPicturesStayFlat) {
  for (int32_t sw : kSizes)
    for (int32_t sh : kSizes)
      for (int32_t dw : kSizes)
        for (int32_t dh : kSizes) {
          SCOPED_TRACE(testing::Message() << sw << "x" << sh << " -> " << dw << "x" << dh);
          auto rgb = Flat(sw, sh, ie24RGB, 200);
          auto gray = Flat(sw, sh, ie8g, 77);
          auto bits = Flat(sw, sh, ie1g, 0xFF);

          auto d = NewBitmap(dw, dh, ie24RGB);
          ASSERT_TRUE(FastLinearResample(*rgb, *d, nullptr, nullptr));
          ExpectWithin(*d, 200, 200);
          ASSERT_TRUE(_IEBmpStretchEx(*rgb, *d, nullptr, nullptr));
          ExpectWithin(*d, 200, 200);
          // Trunc of a weighted mean whose weights add up to xr x yr only
          // within rounding may land one below; bicubic truncates its
          // horizontal samples too, so it may land two below.
          ASSERT_TRUE(AreaResample8(*rgb, *d, false, nullptr, nullptr));
          ExpectWithin(*d, 199, 200);
          ASSERT_TRUE(AreaResample8(*rgb, *d, true, nullptr, nullptr));
          ExpectWithin(*d, 198, 200);
          auto g = NewBitmap(dw, dh, ie8g);
          ASSERT_TRUE(FastLinearResampleGray8(*gray, *g, nullptr, nullptr));
          ExpectWithin(*g, 77, 77);
          ASSERT_TRUE(AreaResample8(*gray, *g, true, nullptr, nullptr));
          ExpectWithin(*g, 75, 77);

          auto fromBits = NewBitmap(dw, dh, ie24RGB);
          ASSERT_TRUE(FastLinearResample1Bit(*bits, *fromBits, nullptr, nullptr));
          if (fromBits->PixelFormat == ie24RGB) ExpectWithin(*fromBits, 255, 255);
          auto project = NewBitmap(dw, dh, ie1g);
          ASSERT_TRUE(ProjectResample(*rgb, *project, false, nullptr, nullptr));
          ASSERT_TRUE(ProjectResample1Bit(*bits, *project, true, nullptr, nullptr));
          auto shrink = NewBitmap(dw, dh, ie24RGB);
          ASSERT_TRUE(ShrinkRectAverage(*bits, 0, 0, sw - 1, sh - 1, *shrink));
          ExpectWithin(*shrink, 255, 255);
        }
}

TEST(ResamplerSweep, SixteenBitFlatPictures) {
  for (int32_t sw : kSizes)
    for (int32_t dw : kSizes)
      for (int32_t dh : {1, 4, 9}) {
        auto src = NewBitmap(sw, 3, ieRGB48);
        for (int32_t y = 0; y < 3; ++y) {
          auto* p = static_cast<uint16_t*>(src->GetScanline(y));
          for (int32_t i = 0; i < sw * 3; ++i) p[i] = 40000;
        }
        auto dst = NewBitmap(dw, dh, ieRGB48);
        ASSERT_TRUE(AreaResample16(*src, *dst, true, nullptr, nullptr));
        for (int32_t y = 0; y < dh; ++y) {
          const auto* p = static_cast<const uint16_t*>(dst->GetScanline(y));
          for (int32_t i = 0; i < dw * 3; ++i) ASSERT_GE(p[i], 39998);
        }
      }
}

}  // namespace
