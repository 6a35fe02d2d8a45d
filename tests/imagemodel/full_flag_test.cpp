// Full ("every pixel at the maximum") is kept by the buffer: after each
// operation that changes pixels it must give SyncFull's answer, and never
// claim a full buffer where a pixel is below the maximum.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iemask.h"
#include "imagemodel/ierender.h"
#include "imagemodel/ieresample_fast.h"
#include "imagemodel/ieresample_filtered.h"
#include "imagemodel/ierotate.h"
#include "pixeltest_util.h"

using pixeltest::Make;

namespace {

using TBuffer = std::unique_ptr<TIEBitmap>;

// A w x h ie8g buffer filled with value; with a hole, pixel (1, 1) is 0.
TBuffer Gray(int32_t w, int32_t h, int32_t value, bool hole = false) {
  auto b = Make(w, h, ie8g);
  b->Fill(value);
  // The hole is made after the fill, which would otherwise cover it. Callers that ask for one need
  // a buffer of at least 2 x 2.
  if (hole) b->SetPixel8(1, 1, 0);
  return b;
}

// Gives run a destination in the source's format and returns it for the check. A run that reports
// failure is recorded, but the test goes on with the destination as it stands.
TBuffer Resampled(TIEBitmap& src, int32_t w, int32_t h, const std::function<bool(TIEBitmap&, TIEBitmap&)>& run) {
  auto dst = Make(w, h, src.PixelFormat);
  dst->Fill(255);  // a destination that starts full must not stay so by accident
  EXPECT_TRUE(run(src, *dst));
  return dst;
}

// One operation and its expected answer. run builds its own buffers on each call and hands back
// the one to examine, so cases share no pixels and their order does not matter.
struct FullCase {
  const char* name;
  std::function<TBuffer()> run;
  bool full;  // the answer Full and SyncFull must both give
};

std::vector<FullCase> Cases() {
  std::vector<FullCase> c = {
      {"fill 255", [] { return Gray(9, 5, 255); }, true},
      {"fill 254", [] { return Gray(9, 5, 254); }, false},
      {"fill white ie1g",
       [] {
         // Nine pixels use one bit of each row's second byte. The answer has to depend on the
         // pixels, not on the seven bits behind them.
         auto b = Make(9, 5, ie1g);
         b->Fill(1);
         return b;
       },
       true},
      {"fill white RGBA32 keeps transparent alpha bytes",
       [] {
         auto b = Make(6, 3, ieRGBA32);
         // The white fill leaves the fourth byte of each pixel below the maximum, and that byte
         // counts for Full as the colour bytes do.
         b->Fill(0xFFFFFF);
         return b;
       },
       false},
      {"fill white CMYK",
       [] {
         auto b = Make(6, 3, ieCMYK);
         // Expected full, so white in this format is stored with all of its channels at the
         // maximum.
         b->Fill(0xFFFFFF);
         return b;
       },
       true},
      {"fill white Lab",
       [] {
         auto b = Make(6, 3, ieCIELab);
         // White has the maximum only in the first channel; the other two are 0, so a white
         // picture is not a full one here.
         b->Fill(0xFFFFFF);
         return b;
       },
       false},
      {"fill 1.0 float",
       [] {
         auto b = Make(6, 3, ie32f);
         b->Fill(1.0);
         return b;
       },
       true},
      {"fill rect below the maximum",
       [] {
         auto b = Gray(9, 5, 255);
         // Both corners are inside the rectangle, so this changes four pixels and leaves the rest
         // at 255.
         b->FillRect(2, 2, 3, 3, 128);
         return b;
       },
       false},
      {"fill rect at the maximum",
       [] {
         auto b = Gray(9, 5, 255);
         b->FillRect(2, 2, 3, 3, 255);
         return b;
       },
       true},
      {"fill rect clear ie1g",
       [] {
         auto b = Make(9, 5, ie1g);
         b->Fill(1);
         // Equal corners still cover one pixel. Clearing that single bit has to end the full
         // state.
         b->FillRect(0, 0, 0, 0, 0);
         return b;
       },
       false},
      {"fill rect white RGBA32 over transparent alpha bytes",
       [] {
         auto b = Make(6, 3, ieRGBA32);
         b->Fill(0xFFFFFF);
         // The rectangle covers the whole 6 x 3 picture, yet white still does not raise the fourth
         // bytes.
         b->FillRect(0, 0, 5, 2, 0xFFFFFF);
         return b;
       },
       false},
      {"row written for write",
       [] {
         auto b = Gray(9, 5, 255);
         // The value goes in through a raw pointer, which the buffer cannot observe. The claim
         // therefore has to be dropped when the row is handed out for writing.
         static_cast<uint8_t*>(b->GetScanlineForWrite(2))[3] = 7;
         return b;
       },
       false},
      {"row read",
       [] {
         auto b = Gray(9, 5, 255);
         // Fetching a row without announcing a write keeps the claim, or merely looking at a full
         // buffer would lose it.
         b->GetScanline(2);
         return b;
       },
       true},
      {"copy of a full source over the whole destination",
       [] {
         auto s = Gray(9, 5, 255);
         auto d = Gray(9, 5, 0);
         // The destination starts at 0 and is wholly overwritten, so it has to take over the full
         // state of the source.
         s->CopyRegionTo(*d, 0, 0, 0, 0, 9, 5);
         return d;
       },
       true},
      {"copy of a source with a hole over the whole destination",
       [] {
         auto s = Gray(9, 5, 255, true);
         auto d = Gray(9, 5, 255);
         // The reverse case: a destination that starts full must lose the claim to the hole it
         // receives.
         s->CopyRegionTo(*d, 0, 0, 0, 0, 9, 5);
         return d;
       },
       false},
      {"part of a full source into a destination with a hole",
       [] {
         auto s = Gray(9, 5, 255);
         auto d = Gray(9, 5, 255, true);
         // Only columns 4 to 8 are replaced. The hole in column 1 survives, so a full source is
         // not enough unless the copy covers the whole destination.
         s->CopyRegionTo(*d, 4, 0, 4, 0, 5, 5);
         return d;
       },
       false},
      {"move region leaving 0",
       [] {
         auto b = Gray(9, 5, 255);
         // The part of the old place that the moved block does not cover takes the last argument,
         // here 0. The next case leaves 255 there, and the buffer stays full.
         b->MoveRegion(0, 0, 3, 3, 2, 1, 0);
         return b;
       },
       false},
      {"move region leaving 255",
       [] {
         auto b = Gray(9, 5, 255);
         b->MoveRegion(0, 0, 3, 3, 2, 1, 255);
         return b;
       },
       true},
      {"canvas grown with alpha 0",
       [] {
         auto b = Make(9, 5, ie24RGB);
         b->GetAlphaChannel();
         b->SetCanvasSize(12, 8, 0, 0, 1, 1);
         auto a = Make(1, 1, ie8g);
         // The alpha channel belongs to b, which is destroyed when the lambda returns, so the
         // result is a separate copy.
         a->Assign(*b->AlphaChannel);
         return a;
       },
       false},
      {"assign image of a full source",
       [] {
         auto s = Gray(9, 5, 255);
         auto d = Make(2, 2, ie8g);
         // The destination starts as 2 x 2 and has to take size, pixels and full state from the
         // source.
         d->AssignImage(*s);
         return d;
       },
       true},
      {"1-bit full mask converted to gray",
       [] {
         TIEMask m;
         m.AllocateBits(11, 4, 1);
         m.Fill(255);
         m.SyncFull();
         auto b = Make(1, 1, ie8g);
         // The copy is still 1-bit; the conversion after it has to turn each set bit into 255 for
         // the gray buffer to be full.
         b->CopyFromMask(&m);
         b->SetPixelFormat(ie8g);
         return b;
       },
       true},
      {"1-bit partial mask converted to gray",
       [] {
         TIEMask m;
         m.AllocateBits(11, 4, 1);
         // One set bit out of 44 leaves the mask far from full, and the gray copy has to say so.
         m.SetPixel(3, 2, 1);
         m.SyncFull();
         auto b = Make(1, 1, ie8g);
         b->CopyFromMask(&m);
         b->SetPixelFormat(ie8g);
         return b;
       },
       false},
      // A reader's mask: filled opaque, then written row by row, its own
      // flag left at full.
      {"8-bit mask written through its rows",
       [] {
         TIEMask m;
         m.AllocateBits(9, 5, 8);
         m.Fill(255);
         m.Scanline(2)[3] = 40;
         auto b = Make(1, 1, ie8g);
         // The mask's own flag is out of date at this point, so the copy has to look at the rows
         // instead of taking the flag over.
         b->CopyFromMask(&m);
         return b;
       },
       false},
      {"turn of a full source",
       [] {
         auto s = Gray(9, 5, 255);
         auto d = Make(1, 1, ie8g);
         OrientBitmap(*s, *d, TIEOrientOp::Rotate90CW);
         return d;
       },
       true},
      {"turn of a source with a hole",
       [] {
         auto s = Gray(9, 5, 255, true);
         // The destination already has the turned size and starts full, so a stale claim would
         // show up even if its storage were reused.
         auto d = Gray(5, 9, 255);
         OrientBitmap(*s, *d, TIEOrientOp::Rotate90CW);
         return d;
       },
       false},
  };
  // Every resampler, enlarging and reducing a full source, and enlarging
  // one with a hole (a reduction by nearest neighbour may skip the hole).
  struct Resampler {
    const char* name;
    // Takes source, then destination, and returns whether it succeeded.
    std::function<bool(TIEBitmap&, TIEBitmap&)> run;
  };
  std::vector<Resampler> resamplers = {
      {"nearest stretch", [](TIEBitmap& s, TIEBitmap& d) { return _IEBmpStretchEx(s, d, nullptr, {}); }},
      {"fast linear", [](TIEBitmap& s, TIEBitmap& d) { return FastLinearResampleGray8(s, d, nullptr, {}); }},
      {"display fast linear", [](TIEBitmap& s, TIEBitmap& d) { return IEResampleForDisplay(s, d, rfFastLinear); }},
  };
  // f is captured by value, since the stored function runs long after this loop variable is gone.
  for (TResampleFilter f : {rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest, rfLinear})
    resamplers.push_back({"kernel filter", [f](TIEBitmap& s, TIEBitmap& d) { return ResampleGray8(s, d, f); }});
  // The cases copy r for the same reason: they are run after this function has returned and
  // resamplers no longer exists.
  for (const Resampler& r : resamplers) {
    // From 9 x 5, the first size enlarges both directions and the second reduces both.
    for (const auto& [w, h] : {std::pair{23, 17}, std::pair{4, 3}})
      c.push_back({r.name,
                   [r, w, h] {
                     auto s = Gray(9, 5, 255);
                     return Resampled(*s, w, h, r.run);
                   },
                   true});
    c.push_back({r.name,
                 [r] {
                   // Doubling 4 x 4 to 8 x 8 leaves room for the hole under each of these methods,
                   // so the result cannot be full.
                   auto s = Gray(4, 4, 255, true);
                   return Resampled(*s, 8, 8, r.run);
                 },
                 false});
  }
  // The area resampler truncates its sums: 255 everywhere comes out below.
  for (TResampleFilter f : {rfBilinear, rfBicubic})
    c.push_back({"display area",
                 [f] {
                   auto s = Gray(9, 5, 255);
                   return Resampled(*s, 23, 17,
                                    [f](TIEBitmap& s, TIEBitmap& d) { return IEResampleForDisplay(s, d, f); });
                 },
                 false});
  return c;
}

TEST(FullFlag, EveryOperationAgreesWithSyncFull) {
  for (const FullCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TBuffer b = c.run();
    // An empty result ends the whole test, since the flags of a buffer without pixels would say
    // nothing.
    ASSERT_TRUE(b && !b->IsEmpty());
    // Has to be read before SyncFull, which works the flag out anew from the pixels and overwrites
    // the claim. The two checks below then separate a wrong expectation from a wrong claim.
    const bool claimed = b->Full;
    b->SyncFull();
    EXPECT_EQ(b->Full, c.full);
    EXPECT_EQ(claimed, b->Full);
  }
}

// A raw record's Full flag is checked against its rows: a damaged record
// that calls rows holding a pixel below 255 full is read as not full.
TEST(FullFlag, RawRecordClaimIsChecked) {
  for (const bool hole : {false, true}) {
    SCOPED_TRACE(hole);
    auto b = Gray(7, 3, 255, hole);
    b->SetFull(true);  // the claim a damaged record makes
    TIEBitmap* a = b->GetAlphaChannel();
    // The hole lies in the last row, so a check that stops early would miss it. The flag is set
    // after this write so that the claim stands when the record is saved.
    if (hole) a->SetPixel8(2, 2, 7);
    a->SetFull(true);
    // Asked only once the alpha channel exists, because the record carries that channel too and
    // the buffer must hold both.
    std::vector<uint8_t> record(size_t(b->GetRawFormatSize()));
    b->SaveRawToBuffer(record.data(), nullptr);
    TIEBitmap back;
    ASSERT_TRUE(back.LoadRawFromBuffer(record.data(), int64_t(record.size()), nullptr));
    // Without a hole the claim is true and has to survive the load; with one, both the picture and
    // its alpha channel must come back as not full.
    EXPECT_EQ(back.Full, !hole);
    ASSERT_TRUE(back.HasAlphaChannel());
    EXPECT_EQ(back.AlphaChannel->Full, !hole);
  }
}

}  // namespace
