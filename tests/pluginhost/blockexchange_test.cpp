// The block exchange: sampled blocks, plane ranges and dummy planes, the
// cache key, write-back with the delivered layout, masks and the automatic
// mask blend.

#include "pluginhost/blockexchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bitmap32.h"

namespace {

using namespace lf;

// A picture whose pixel (x, y) is R = x, G = y, B = x + y, A = 200.
struct Picture {
  Picture(int w, int h) : bmp(w, h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) *bmp.PixelPtr(x, y) = Color32(uint8_t(x), uint8_t(y), uint8_t(x + y), 200);
  }
  TPixelView View() {
    return {reinterpret_cast<uint8_t*>(bmp.Bits()), bmp.Width(), bmp.Height(), size_t(bmp.Width()) * 4};
  }
  TBitmap32 bmp;
};

LfRect16 R(int top, int left, int bottom, int right) {
  return LfRect16{int16_t(top), int16_t(left), int16_t(bottom), int16_t(right)};
}

TEST(Rect16, IntersectionAndInclusion) {
  EXPECT_EQ(IntersectRect16(R(0, 0, 10, 10), R(5, 5, 20, 20)).bottom, 10);
  const LfRect16 apart = IntersectRect16(R(0, 0, 10, 10), R(20, 20, 30, 30));
  EXPECT_EQ(apart.top | apart.left | apart.bottom | apart.right, 0);
  const LfRect16 touching = IntersectRect16(R(0, 0, 10, 10), R(10, 2, 12, 5));  // zero height kept
  EXPECT_EQ(touching.top, 10);
  EXPECT_TRUE(Rect16Empty(touching));
  EXPECT_TRUE(Rect16Empty(R(0x3333, 0x3333, 0x3333, 0x3333)));
  EXPECT_TRUE(Rect16Inside(R(2, 2, 4, 4), R(0, 0, 4, 4)));
  EXPECT_FALSE(Rect16Inside(R(2, 2, 5, 4), R(0, 0, 4, 4)));
}

TEST(BlockCache, WholePictureRGB) {
  Picture pic(7, 5);
  TBlockCache cache;
  TBlockLayout out;
  ASSERT_EQ(cache.Get({R(0, 0, 5, 7)}, pic.View(), out), TBlockStatus::Ok);
  EXPECT_EQ(out.ColumnBytes, 3);
  EXPECT_EQ(out.RowBytes, 21);
  const uint8_t* p = out.Data + 4 * 21 + 6 * 3;  // (6, 4)
  EXPECT_EQ(p[0], 6);
  EXPECT_EQ(p[1], 4);
  EXPECT_EQ(p[2], 10);
}

// An output block of the pixels the input block was just filled with is
// copied from it (also from inside a larger cached block); any other shape
// is filled from the picture.
TEST(BlockCache, OutputBlockFromTheInputBlock) {
  Picture pic(9, 6);
  TBlockCache in, out;
  TBlockLayout inner, copied, filled;
  ASSERT_EQ(in.Get({R(0, 0, 6, 9)}, pic.View(), inner), TBlockStatus::Ok);
  EXPECT_TRUE(inner.Fresh);
  ASSERT_EQ(in.Get({R(1, 2, 4, 7)}, pic.View(), inner), TBlockStatus::Ok);
  EXPECT_FALSE(inner.Fresh);  // served from the cache
  inner.Data[0] = 0xAB;       // copied as it stands
  ASSERT_EQ(out.Get({R(1, 2, 4, 7)}, pic.View(), copied, &inner), TBlockStatus::Ok);
  EXPECT_EQ(copied.RowBytes, 15);
  EXPECT_EQ(copied.Data[0], 0xAB);
  EXPECT_EQ(std::memcmp(copied.Data + 15, inner.Data + inner.RowBytes, 15), 0);
  TBlockCache other;
  ASSERT_EQ(other.Get({R(1, 2, 4, 7), 1, 2}, pic.View(), filled, &inner), TBlockStatus::Ok);  // other planes
  EXPECT_EQ(filled.Data[0], 1);  // green of (2, 1), from the picture
  ASSERT_EQ(other.Get({R(1, 2, 4, 8)}, pic.View(), filled, &inner), TBlockStatus::Ok);  // other rectangle
  EXPECT_EQ(filled.Data[0], 2);
}

TEST(BlockCache, SampledBlockTakesEverySecondPixelAndClipsInSampledSpace) {
  Picture pic(100, 100);
  TBlockCache cache;
  TBlockLayout out;
  ASSERT_EQ(cache.Get({R(0, 0, 50, 50), 0, 2, 0, 0, 0x00020000}, pic.View(), out), TBlockStatus::Ok);
  EXPECT_EQ(out.RowBytes, 150);
  const uint8_t* p = out.Data + 49 * 150 + 49 * 3;
  EXPECT_EQ(p[0], 98);
  EXPECT_EQ(p[1], 98);
  // A sampled request reaching past the picture is clipped at ceil(size / step).
  Picture odd(9, 9);
  TBlockCache c2;
  ASSERT_EQ(c2.Get({R(0, 0, 9, 9), 0, 2, 0, 0, 0x00020000}, odd.View(), out), TBlockStatus::Ok);
  EXPECT_EQ(out.Rect.bottom, 5);
  EXPECT_EQ(out.Rect.right, 5);
  EXPECT_EQ(out.Data[4 * out.RowBytes + 4 * 3], 8);  // sample 4 is column 8, the last one
  ASSERT_EQ(c2.Get({R(0, 0, 40, 40), 0, 2, 0, 0, 0x00030000}, odd.View(), out), TBlockStatus::Ok);
  EXPECT_EQ(out.Rect.right, 3);
}

TEST(BlockCache, ServesExactlyThePlanesAskedWithDummies) {
  Picture pic(4, 3);
  TBlockCache cache;
  TBlockLayout out;
  struct Case {
    int lo, hi, pre, post;
    std::vector<uint8_t> pixel;  // of (3, 2): R 3, G 2, B 5, A 200
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, {3}},
      {1, 1, 0, 0, {2}},
      {2, 2, 0, 0, {5}},
      {1, 2, 0, 0, {2, 5}},
      {3, 3, 0, 0, {200}},
      {0, 3, 0, 0, {3, 2, 5, 200}},
      {0, 2, 1, 2, {0xEE, 3, 2, 5, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    TBlockRequest q{R(0, 0, 3, 4), c.lo, c.hi, c.pre, c.post, 0, 0xEE};
    ASSERT_EQ(cache.Get(q, pic.View(), out), TBlockStatus::Ok);
    ASSERT_EQ(out.ColumnBytes, int(c.pixel.size()));
    EXPECT_EQ(out.RowBytes, 4 * int(c.pixel.size()));
    const uint8_t* p = out.Data + 2 * out.RowBytes + 3 * out.ColumnBytes;
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.pixel.size()), c.pixel) << c.lo << ".." << c.hi;
  }
  for (auto [lo, hi] : {std::pair{-1, 2}, {0, 4}, {2, 1}}) {
    EXPECT_EQ(cache.Get({R(0, 0, 3, 4), lo, hi}, pic.View(), out), TBlockStatus::BadRequest);
  }
}

TEST(BlockCache, NestedRequestIsServedInPlaceOnlyForTheSameShape) {
  Picture pic(20, 20);
  TBlockCache cache;
  TBlockLayout outer, inner;
  ASSERT_EQ(cache.Get({R(0, 0, 20, 20)}, pic.View(), outer), TBlockStatus::Ok);
  ASSERT_EQ(cache.Get({R(5, 6, 8, 9)}, pic.View(), inner), TBlockStatus::Ok);
  EXPECT_EQ(inner.Data, outer.Data + (5 * 20 + 6) * 3);
  EXPECT_EQ(inner.RowBytes, outer.RowBytes);
  // Other planes, or another step, are not what the buffer holds.
  ASSERT_EQ(cache.Get({R(0, 0, 20, 20)}, pic.View(), outer), TBlockStatus::Ok);
  ASSERT_EQ(cache.Get({R(5, 6, 8, 9), 1, 1}, pic.View(), inner), TBlockStatus::Ok);
  EXPECT_EQ(inner.RowBytes, 3);
  EXPECT_EQ(inner.Data[0], 5);  // green of (6, 5)
  ASSERT_EQ(cache.Get({R(0, 0, 20, 20)}, pic.View(), outer), TBlockStatus::Ok);
  ASSERT_EQ(cache.Get({R(1, 1, 3, 3), 0, 2, 0, 0, 0x00020000}, pic.View(), inner), TBlockStatus::Ok);
  EXPECT_EQ(inner.RowBytes, 6);
  EXPECT_EQ(inner.Data[0], 2);  // red of (2, 2)
}

TEST(BlockCache, RequestOutsideThePictureGivesAnEmptyBlock) {
  Picture pic(10, 10);
  TBlockCache cache;
  TBlockLayout out;
  ASSERT_EQ(cache.Get({R(20, 20, 30, 30)}, pic.View(), out), TBlockStatus::Ok);
  EXPECT_TRUE(Rect16Empty(out.Rect));
  EXPECT_EQ(out.RowBytes, 0);
}

TEST(StoreOutput, WritesBackWithTheDeliveredLayout) {
  Picture pic(20, 20), original(20, 20);
  TBlockCache cache;
  TBlockLayout outer, inner;
  ASSERT_EQ(cache.Get({R(0, 0, 20, 20)}, original.View(), outer), TBlockStatus::Ok);
  ASSERT_EQ(cache.Get({R(5, 6, 8, 9)}, original.View(), inner), TBlockStatus::Ok);
  // The plug-in writes 0xAB into the red of every pixel of the inner block.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) inner.Data[r * inner.RowBytes + k * inner.ColumnBytes] = 0xAB;
  StoreOutput(inner, pic.View(), original.View(), nullptr, false);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const bool in = y >= 5 && y < 8 && x >= 6 && x < 9;
      const TColor32 c = *pic.bmp.PixelPtr(x, y);
      EXPECT_EQ(RedComponent(c), in ? 0xAB : x) << x << "," << y;
      EXPECT_EQ(GreenComponent(c), y);
      EXPECT_EQ(AlphaComponent(c), 200);
    }
}

TEST(StoreOutput, OnePlaneLeavesTheOthersAndAutoMaskBlends) {
  Picture pic(4, 2), original(4, 2);
  TBlockCache cache;
  TBlockLayout out;
  ASSERT_EQ(cache.Get({R(0, 0, 2, 4), 2, 2}, original.View(), out), TBlockStatus::Ok);
  for (int i = 0; i < 8; ++i) out.Data[i] = 0xFF;
  TByteMap mask(4, 2);
  const uint8_t values[8] = {0, 255, 128, 0, 255, 255, 0, 0};
  std::copy(values, values + 8, mask.Bits());
  TByteView mv{mask.Bits(), 4, 2, 4};
  StoreOutput(out, pic.View(), original.View(), &mv, true);
  EXPECT_EQ(BlueComponent(*pic.bmp.PixelPtr(0, 0)), 0);     // mask 0: unfiltered
  EXPECT_EQ(BlueComponent(*pic.bmp.PixelPtr(1, 0)), 0xFF);  // mask 255: filtered
  EXPECT_EQ(BlueComponent(*pic.bmp.PixelPtr(2, 0)), (2 * 127 + 255 * 128 + 127) / 255);
  EXPECT_EQ(RedComponent(*pic.bmp.PixelPtr(1, 1)), 1);
}

// Every layout a plug-in may deliver, including those with row kernels,
// against the per-pixel rule: a block partly outside the picture, rows
// wider than the block's pixels.
TEST(StoreOutput, EveryLayoutWritesThePlanesItNames) {
  struct Layout {
    int lo, hi, pre, columnBytes;
  };
  const Layout layouts[] = {{0, 2, 0, 3}, {0, 2, 0, 4}, {0, 2, 1, 4}, {0, 3, 0, 4},
                            {1, 1, 0, 1}, {3, 3, 0, 1}, {1, 2, 0, 2}, {0, 2, 2, 6}};
  for (const Layout& l : layouts) {
    Picture pic(45, 6), want(45, 6);
    TBlockLayout b;
    b.Rect = R(2, 3, 9, 40);  // rows 6 to 8 lie below the picture
    b.LoPlane = l.lo;
    b.HiPlane = l.hi;
    b.PreDummies = l.pre;
    b.ColumnBytes = l.columnBytes;
    b.RowBytes = 37 * l.columnBytes + 5;
    std::vector<uint8_t> data(size_t(b.RowBytes) * 7);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 7);
    b.Data = data.data();
    for (int y = 2; y < 6; ++y)
      for (int x = 3; x < 40; ++x) {
        auto* px = reinterpret_cast<uint8_t*>(want.bmp.PixelPtr(x, y));
        const uint8_t* s = data.data() + (y - 2) * b.RowBytes + (x - 3) * l.columnBytes + l.pre;
        for (int p = l.lo; p <= l.hi; ++p) px[kPlaneByte[p]] = s[p - l.lo];
      }
    StoreOutput(b, pic.View(), pic.View(), nullptr, false);
    EXPECT_TRUE(pic.bmp.SamePixels(want.bmp)) << l.lo << ".." << l.hi << " pre " << l.pre << " of " << l.columnBytes;
  }
}

TEST(MaskBlock, SampledRowsArePacked) {
  TByteMap mask(10, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) *mask.ValPtr(x, y) = uint8_t(y * 10 + x);
  TBlockBuffer buffer;
  TBlockLayout out;
  ASSERT_EQ(GetMaskBlock(R(1, 1, 20, 20), 0x00020000, {mask.Bits(), 10, 10, 10}, buffer, out), TBlockStatus::Ok);
  EXPECT_EQ(out.RowBytes, 4);
  EXPECT_EQ(out.Data[0], 22);
  EXPECT_EQ(out.Data[4 + 3], 48);
}

}  // namespace
