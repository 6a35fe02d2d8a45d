#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "imagemodel/ieblend.h"
#include "imagemodel/iedefs.h"
#include "processing/ielayercompose.h"
#include "processing/iememview.h"
#include "processing/ieproc.h"
#include "proc_runner.h"
#include "proc_support.h"

namespace {

using proctest::Px;
using proctest::RGBColor;
using proctest::Solid;

// A layer owning a w x h ie24RGB bitmap of one colour.
std::unique_ptr<TIELayer> SolidLayer(int32_t w, int32_t h, TRGB c) {
  return std::make_unique<TIELayer>(nullptr, Solid(w, h, ie24RGB, TRGB2TColor(c)).release(), true);
}

uint8_t Weighted(double b, double aU, double cl, double k, double a) {
  return uint8_t(std::clamp(std::nearbyint((b * aU + cl * k) / a), 0.0, 255.0));
}

TEST(ComposeTest, OpacityWeighsTheUpperLayerAndFullAlphaIsDropped) {
  auto lower = SolidLayer(10, 10, TRGB{10, 100, 200});
  auto upper = SolidLayer(10, 10, TRGB{250, 50, 0});
  upper->Opacity = 128;
  TIEBitmap dest;
  ASSERT_TRUE(ComposeLayerPair(*lower, *upper, nullptr, dest, rfNone, 0, false));
  EXPECT_EQ(dest.Width, 10);
  EXPECT_EQ(dest.PixelFormat, ie24RGB);
  EXPECT_FALSE(dest.HasAlphaChannel());
  auto expect = [](double cu, double cl) { return uint8_t(std::nearbyint(cu * 128 / 255 + cl * 127 / 255)); };
  EXPECT_EQ(Px(dest, 9, 9), (TRGB{expect(250, 10), expect(50, 100), expect(0, 200)}));
}

TEST(ComposeTest, EveryBlendOperationIsAppliedAndWeighted) {
  const TRGB cl{40, 120, 200}, cu{200, 60, 100};
  for (int op = 0; op < kBlendOperationCount; ++op) {
    // Opacity alone (one weighting per row), and the same weight through
    // the upper layer's alpha channel (weighted pixel by pixel).
    for (int opacity : {255, 100, -100}) {
      auto lower = SolidLayer(2, 2, cl);
      auto upper = SolidLayer(2, 2, cu);
      upper->BlendOperation = TIEBlendOperation(op);
      upper->Opacity = opacity;
      if (opacity < 0) {
        upper->Opacity = 255;
        upper->Bitmap->GetAlphaChannel()->Fill(100);
        opacity = 100;
      }
      lower->BlendOperation = ieboDifference;  // the lower layer's operation plays no part
      TIEBitmap dest;
      ASSERT_TRUE(ComposeLayerPair(*lower, *upper, nullptr, dest, rfNone, 0, false));
      TRGB b = cl;
      BlendPixel(&cu, &b, TIEBlendOperation(op));
      const double aU = opacity / 255.0, k = 1 - aU, a = aU + k;
      const TRGB want{Weighted(b.b, aU, cl.b, k, a), Weighted(b.g, aU, cl.g, k, a), Weighted(b.r, aU, cl.r, k, a)};
      EXPECT_EQ(Px(dest, 1, 1), want) << "op " << op << " opacity " << opacity;
    }
  }
  // A few operations by hand, at full opacity.
  struct Case {
    TIEBlendOperation op;
    TRGB out;
  };
  for (const Case& c :
       {Case{ieboCopy, cu}, Case{ieboAdd, TRGB{240, 180, 255}}, Case{ieboDifference, TRGB{160, 60, 100}},
        Case{ieboMultiply, TRGB{31, 28, 78}}, Case{ieboLighten, TRGB{200, 120, 200}},
        Case{ieboDarken, TRGB{40, 60, 100}}, Case{ieboAverage, TRGB{120, 90, 150}}}) {
    auto lower = SolidLayer(2, 2, cl);
    auto upper = SolidLayer(2, 2, cu);
    upper->BlendOperation = c.op;
    TIEBitmap dest;
    ComposeLayerPair(*lower, *upper, nullptr, dest, rfNone, 0, false);
    EXPECT_EQ(Px(dest, 0, 0), c.out) << int(c.op);
  }
}

TEST(ComposeTest, UncoveredAreasTakeTheBackgroundAndStayTransparent) {
  auto lower = SolidLayer(10, 10, TRGB{1, 2, 3});
  auto upper = SolidLayer(2, 2, TRGB{7, 8, 9});
  upper->PosX = 9;
  upper->Opacity = 200;
  TIEBitmap dest;
  ASSERT_TRUE(ComposeLayerPair(*lower, *upper, nullptr, dest, rfNone, RGBColor(50, 60, 70), false));
  EXPECT_EQ(dest.Width, 11);
  EXPECT_EQ(dest.Height, 10);
  ASSERT_TRUE(dest.HasAlphaChannel());
  EXPECT_EQ(Px(dest, 10, 1), (TRGB{7, 8, 9}));  // only the upper layer
  EXPECT_EQ(dest.GetAlphaPixel(10, 1), 200);
  EXPECT_EQ(Px(dest, 10, 2), (TRGB{70, 60, 50}));  // neither
  EXPECT_EQ(dest.GetAlphaPixel(10, 2), 0);
  EXPECT_EQ(Px(dest, 3, 3), (TRGB{1, 2, 3}));  // only the lower layer
  EXPECT_EQ(dest.GetAlphaPixel(3, 3), 255);
  // Where both cover the column but the upper layer not the row, the upper
  // side reads as background with alpha 0: the lower layer shows.
  EXPECT_EQ(Px(dest, 9, 5), (TRGB{1, 2, 3}));
  EXPECT_EQ(dest.GetAlphaPixel(9, 5), 255);
}

TEST(ComposeTest, AlphaChannelsAndMaskLayersLimitTheUpperLayer) {
  auto lower = SolidLayer(4, 4, TRGB{100, 100, 100});
  auto upper = SolidLayer(4, 4, TRGB{200, 0, 50});
  lower->Bitmap->GetAlphaChannel()->SetPixel8(0, 0, 0);
  upper->Bitmap->GetAlphaChannel()->SetPixel8(0, 0, 0);
  upper->Bitmap->AlphaChannel->SetPixel8(1, 0, 51);
  upper->BlendOperation = ieboAdd;
  TIEBitmap dest;
  ASSERT_TRUE(ComposeLayerPair(*lower, *upper, nullptr, dest, rfNone, 0, false));
  // Both alphas 0: the blended colour, alpha 0.
  EXPECT_EQ(Px(dest, 0, 0), (TRGB{255, 100, 150}));
  EXPECT_EQ(dest.GetAlphaPixel(0, 0), 0);
  const double aU = 51 / 255.0;
  EXPECT_EQ(Px(dest, 1, 0), (TRGB{Weighted(255, aU, 100, 1 - aU, 1), Weighted(100, aU, 100, 1 - aU, 1),
                                  Weighted(150, aU, 100, 1 - aU, 1)}));

  // A mask layer (ie8g) 2 x 4 at (1, 0): 0 makes the upper layer
  // transparent, outside its rectangle the upper layer is transparent.
  auto mask = std::make_unique<TIELayer>(nullptr, Solid(2, 4, ie8g, 255).release(), true);
  mask->PosX = 1;
  mask->Bitmap->SetPixel8(1, 2, 0);
  upper->Bitmap->AlphaChannel->Fill(255);
  upper->BlendOperation = ieboCopy;
  ASSERT_TRUE(ComposeLayerPair(*lower, *upper, mask.get(), dest, rfNone, 0, false));
  EXPECT_EQ(Px(dest, 1, 2), (TRGB{200, 0, 50}));
  EXPECT_EQ(Px(dest, 2, 2), (TRGB{100, 100, 100}));  // mask value 0
  EXPECT_EQ(Px(dest, 3, 1), (TRGB{100, 100, 100}));  // outside the mask
  EXPECT_EQ(Px(dest, 0, 1), (TRGB{100, 100, 100}));
}

TEST(ComposeTest, LayersOfAnotherDisplaySizeAreResampledWithoutBeingChanged) {
  auto lower = SolidLayer(4, 4, TRGB{0, 0, 0});
  auto upper = SolidLayer(2, 2, TRGB{9, 9, 9});
  upper->Width = 4;
  upper->Height = 3;
  upper->Bitmap->GetAlphaChannel()->SetPixel8(1, 1, 0);
  TIEBitmap dest;
  ASSERT_TRUE(ComposeLayerPair(*lower, *upper, nullptr, dest, rfNone, 0, false));
  EXPECT_EQ(Px(dest, 0, 0), (TRGB{9, 9, 9}));
  EXPECT_EQ(Px(dest, 3, 2), (TRGB{0, 0, 0}));  // transparent corner, stretched
  EXPECT_EQ(Px(dest, 3, 3), (TRGB{0, 0, 0}));  // below the upper layer
  EXPECT_EQ(upper->Bitmap->Width, 2);
  EXPECT_EQ(upper->Bitmap->AlphaChannel->GetPixel8(1, 1), 0);

  // A 1-bit layer reads as black and white.
  auto bits = std::make_unique<TIELayer>(nullptr, Solid(4, 4, ie1g, 1).release(), true);
  ASSERT_TRUE(ComposeLayerPair(*lower, *bits, nullptr, dest, rfNone, 0, false));
  EXPECT_EQ(Px(dest, 2, 2), (TRGB{255, 255, 255}));
}

TEST(MergeTest, FilterRunMergesTheResultLayerIntoTheBackground) {
  // The filter road: a new top layer, its alpha from the blend slider,
  // then a merge of layers 0 and 1 that removes the upper one.
  TIEMemView view(proctest::Gradient(6, 4));
  view.LayersAdd();
  TIELayer& result = view.GetLayer(1);
  result.Bitmap->Fill(RGBColor(200, 200, 200));
  result.Bitmap->GetAlphaChannel()->Fill(128);
  const TIEGUID before = view.GetLayer(0).GUID;
  ASSERT_EQ(view.MergeTwoLayers(0, 1, true), iecrDone);
  ASSERT_EQ(view.GetLayersCount(), 1);
  EXPECT_EQ(view.GetLayersCurrent(), 0);
  EXPECT_NE(view.GetLayer(0).GUID, before);
  EXPECT_FALSE(view.GetLayer(0).ShowBox);  // taken from the old layer 0
  TIEBitmap& b = *view.GetIEBitmap();
  EXPECT_EQ(b.Width, 6);
  EXPECT_FALSE(b.HasAlphaChannel());
  const double aU = 128 / 255.0;
  const TRGB g{5, 3, 8};  // gradient pixel (5, 3)
  EXPECT_EQ(Px(b, 5, 3), (TRGB{Weighted(200, aU, g.b, 1 - aU, 1), Weighted(200, aU, g.g, 1 - aU, 1),
                               Weighted(200, aU, g.r, 1 - aU, 1)}));
}

// A merge whose result cannot be built leaves both layers, their pixels
// and the current layer as they were, and says why.
TEST(MergeTest, AMergeThatCannotBeBuiltChangesNoLayer) {
  struct Case {
    const char* name;
    std::function<void(TIELayer&)> upper;
    TIEComposeResult why;
  };
  const Case cases[] = {
      {"composite wider than a picture may be", [](TIELayer& u) { u.PosX = kMaxImageSide; }, iecrTooLarge},
      {"composite higher than a picture may be", [](TIELayer& u) { u.PosY = -kMaxImageSide; }, iecrTooLarge},
      // Terabytes to stretch the layer to: refused before anything is
      // written, as neither memory nor (below) a temporary file holds it.
      {"no memory for the stretched layer",
       [](TIELayer& u) {
         u.Width = kMaxImageSide;
         u.Height = kMaxImageSide;
       },
       iecrNoMemory},
  };
  const std::string savedTemp = TempDirectory;
  TempDirectory = "/nonexistent-lumaforge-dir/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEMemView view(proctest::Gradient(6, 4));
    view.LayersAdd();
    TIELayer& upper = view.GetLayer(1);
    upper.Bitmap->Fill(RGBColor(200, 100, 50));
    upper.Bitmap->GetAlphaChannel()->Fill(128);
    c.upper(upper);
    view.SetLayersCurrent(0);
    const TIEGUID lowerId = view.GetLayer(0).GUID, upperId = upper.GUID;
    TIEBitmap* lowerPixels = view.GetLayer(0).Bitmap;
    TIEBitmap* upperPixels = upper.Bitmap;
    auto lowerBefore = proctest::Copy(*lowerPixels);
    auto upperBefore = proctest::Copy(*upperPixels);
    for (bool removeUpper : {true, false}) {
      EXPECT_EQ(view.MergeTwoLayers(0, 1, removeUpper), c.why);
      ASSERT_EQ(view.GetLayersCount(), 2);
      EXPECT_EQ(view.GetLayersCurrent(), 0);
      EXPECT_EQ(view.GetLayer(0).GUID, lowerId);
      EXPECT_EQ(view.GetLayer(1).GUID, upperId);
      EXPECT_EQ(view.GetLayer(0).Bitmap, lowerPixels);
      EXPECT_EQ(view.GetLayer(1).Bitmap, upperPixels);
      EXPECT_EQ(view.GetIEBitmap(), lowerPixels);
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*lowerPixels, *lowerBefore));
      EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*upperPixels, *upperBefore));
    }
  }
  TempDirectory = savedTemp;
}

TEST(MergeTest, PositionsOfTheMergedLayer) {
  {
    // An upper layer at (-5, -5) shifts layer 0 to (5, 5); the merge sits at 0, 0.
    TIEMemView view(Solid(10, 10, ie24RGB, RGBColor(1, 1, 1)));
    view.LayersAdd();
    view.GetLayer(1).PosX = -5;
    view.GetLayer(1).PosY = -5;
    view.GetLayer(1).Bitmap->Allocate(3, 3, ie24RGB);
    view.GetLayer(1).Bitmap->Fill(RGBColor(9, 9, 9));
    ASSERT_EQ(view.MergeTwoLayers(1, 0, true), iecrDone);
    TIELayer& m = view.GetLayer(0);
    EXPECT_EQ(m.PosX, 0);
    EXPECT_EQ(m.Bitmap->Width, 15);
    EXPECT_EQ(m.Bitmap->Height, 15);
    EXPECT_EQ(Px(*m.Bitmap, 0, 0), (TRGB{9, 9, 9}));
    EXPECT_EQ(Px(*m.Bitmap, 5, 5), (TRGB{1, 1, 1}));
    EXPECT_EQ(m.Bitmap->GetAlphaPixel(4, 6), 0);
  }
  {
    // Layers 2 and 3 at (10, 20) and (4, 30): the composite starts at (4, 20).
    TIEMemView view(Solid(50, 50, ie24RGB, 0));
    for (int i = 0; i < 3; ++i) view.LayersAdd();
    view.GetLayer(2).PosX = 10;
    view.GetLayer(2).PosY = 20;
    view.GetLayer(3).PosX = 4;
    view.GetLayer(3).PosY = 30;
    ASSERT_EQ(view.MergeTwoLayers(2, 3, false), iecrDone);
    ASSERT_EQ(view.GetLayersCount(), 4);  // the upper layer stays
    EXPECT_EQ(view.GetLayersCurrent(), 2);
    EXPECT_EQ(view.GetLayer(2).PosX, 4);
    EXPECT_EQ(view.GetLayer(2).PosY, 20);
    EXPECT_EQ(view.GetLayer(2).Bitmap->Width, 56);   // 10 + 50 - 4
    EXPECT_EQ(view.GetLayer(2).Bitmap->Height, 60);  // 30 + 50 - 20
  }
}

}  // namespace
