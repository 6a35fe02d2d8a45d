// Scaling through the kernel filters without a whole converted copy: every
// layout scaled into colour, and resized in its own layout, gives what
// converting the whole picture first gave; the abort flag stops the run at
// the next row.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imagemodel/ieresample_filtered.h"
#include "processing/ieproc.h"
#include "processing/ieresampledispatch.h"
#include "proc_support.h"

namespace {

using namespace proctest;

// A picture of noise-like colours in the format (converted from ie24RGB;
// random bits for ie1g), with the left third of its alpha channel fully
// transparent when `transparent`.
std::unique_ptr<TIEBitmap> Picture(int32_t w, int32_t h, TIEPixelFormat pf, bool transparent) {
  auto b = Solid(w, h, pf == ie1g ? ie1g : ie24RGB, 0);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < h; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    const int32_t bytes = pf == ie1g ? (w + 7) / 8 : 3 * w;
    for (int32_t i = 0; i < bytes; ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = uint8_t(seed >> 24);
    }
  }
  if (pf != ie1g && pf != ie24RGB) b->SetPixelFormat(pf);
  if (transparent) {
    TIEBitmap* a = b->GetAlphaChannel();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w / 3; ++x) a->SetPixel8(x, y, 0);
    a->SetFull(false);
  }
  return b;
}

// What scaling into colour did before: the whole picture converted to
// ie24RGB, its transparent pixels made gray, then the filtered resampler;
// the alpha channel scaled on its own.
std::unique_ptr<TIEBitmap> ThroughWholeCopy(TIEBitmap& src, int32_t w, int32_t h, TResampleFilter filter) {
  TIEBitmap rgb;
  rgb.Assign(src);
  EXPECT_TRUE(rgb.SetPixelFormat(ie24RGB));
  SetTransparentPixelsColor(rgb, CreateRGB(128, 128, 128));
  rgb.RemoveAlphaChannel();
  auto out = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  EXPECT_TRUE(FilteredResample(rgb, *out, filter, nullptr, nullptr));
  if (src.HasAlphaChannel()) {
    EXPECT_TRUE(ResampleGray8(*src.AlphaChannel, *out->GetAlphaChannel(), filter));
  }
  return out;
}

const TIEPixelFormat kLayouts[] = {ie24RGB, ie8p, ieGray16, ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGBA32};

TEST(ResampleDispatch, EveryLayoutIntoColourAsAWholeConvertedCopyGave) {
  struct Size {
    int32_t sw, sh, dw, dh;
  } const sizes[] = {{37, 23, 11, 7}, {9, 5, 20, 13}, {1, 40, 1, 9}};
  for (TIEPixelFormat pf : kLayouts)
    for (bool transparent : {false, true})
      for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << "format " << int(pf) << (transparent ? " transparent " : " ") << s.sw << "x"
                                        << s.sh << " to " << s.dw << "x" << s.dh);
        auto src = Picture(s.sw, s.sh, pf, transparent);
        TIEBitmap before;
        before.Assign(*src);
        auto want = ThroughWholeCopy(*src, s.dw, s.dh, rfMitchell);
        TIEBitmap got(s.dw, s.dh, ie24RGB);
        ASSERT_TRUE(ResampleDispatch(*src, got, rfMitchell, nullptr, nullptr));
        EXPECT_EQ(got.PixelFormat, ie24RGB);
        // The alpha channels too, when there are.
        EXPECT_TRUE(TViruzIvProc::BitmapsEqual(got, *want));
        EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*src, before));
      }
}

TEST(ResampleDispatch, KernelResizeInItsOwnLayoutAsAWholeConvertedCopyGave) {
  for (TIEPixelFormat pf : {ie8p, ieCMYK, ieCIELab, ie32f}) {
    SCOPED_TRACE(int(pf));
    auto src = Picture(30, 20, pf, true);
    // Before: a 24-bit copy without the alpha channel, scaled, converted back.
    TIEBitmap rgb;
    rgb.Assign(*src);
    rgb.RemoveAlphaChannel();
    ASSERT_TRUE(rgb.SetPixelFormat(ie24RGB));
    TIEBitmap want(13, 9, ie24RGB);
    ASSERT_TRUE(FilteredResample(rgb, want, rfLanczos3, nullptr, nullptr));
    ASSERT_TRUE(want.SetPixelFormat(pf));

    TIEBitmap got(13, 9, pf);
    ASSERT_TRUE(ResampleDispatch(*src, got, rfLanczos3, nullptr, nullptr));
    EXPECT_EQ(got.PixelFormat, pf);
    got.RemoveAlphaChannel();
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(got, want));
  }
}

TEST(ResampleDispatch, OnePixelIntoColour) {
  auto src = Solid(1, 1, ie8p, 0);
  src->SetPaletteEntry(0, TRGB{10, 20, 30});
  TIEBitmap got(1, 1, ie24RGB);
  ASSERT_TRUE(ResampleDispatch(*src, got, rfTriangle, nullptr, nullptr));
  EXPECT_EQ(Px(got, 0, 0), (TRGB{10, 20, 30}));
}

TEST(ResampleDispatch, AbortStopsAtTheNextRow) {
  for (TIEPixelFormat pf : {ie8p, ieCMYK, ie24RGB}) {
    for (bool intoColour : {true, false}) {
      SCOPED_TRACE(testing::Message() << int(pf) << (intoColour ? " into colour" : " in its layout"));
      auto src = Picture(60, 400, pf, true);
      TIEBitmap dst(20, 100, intoColour ? ie24RGB : pf);
      std::atomic<bool> aborting{false};
      int reports = 0, afterAbort = 0;
      const TIEProgressEvent progress = [&](void*, int32_t) {
        ++reports;
        if (aborting) ++afterAbort;
        if (reports == 50) aborting = true;
      };
      EXPECT_FALSE(ResampleDispatch(*src, dst, rfLanczos3, progress, nullptr, &aborting));
      EXPECT_EQ(reports, 50);
      EXPECT_EQ(afterAbort, 0);
    }
  }
}

// The 1-bit resampler reports no progress: the flag comes from another
// thread while it runs over a picture far too large to finish first.
TEST(ResampleDispatch, AbortFromAnotherThreadStopsAOneBitPicture) {
  auto src = Solid(16384, 8192, ie1g, 0);
  // A finished run would write black over every row.
  auto dst = Solid(90, 45, ie24RGB, RGBColor(77, 77, 77));
  std::atomic<bool> aborting{false}, started{false};
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    aborting = true;
  });
  started = true;
  const bool finished = ResampleDispatch(*src, *dst, rfTriangle, nullptr, nullptr, &aborting);
  canceller.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(Px(*dst, 0, 44), (TRGB{77, 77, 77}));
}

}  // namespace
