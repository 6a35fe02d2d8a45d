// GIF files: our writer through our reader, ImageMagick and netpbm; files
// of those tools through our reader; composition of animations with each
// disposal; hand-built files for the reader's bounds; comments, frame
// counts and the removal of a frame.

#include "imageio/codecs/gif/giffilt.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "imageio/codecs/gif/gifblocks.h"
#include "imageio/codecs/gif/gifbounds.h"
#include "imageio/codecs/gif/giflzw.h"
#include "imageio/imagecount.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

Bytes Write(TIEBitmap& bitmap, TIOParamsVals& params, bool* aborted = nullptr) {
  iotest::TestProgress progress;
  TMemoryStream s;
  WriteGif(s, bitmap, params, progress);
  if (aborted) {
    *aborted = progress.aborting;
  } else {
    EXPECT_FALSE(progress.aborting);
  }
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

struct Frame {
  TIEBitmap bitmap;
  std::unique_ptr<TIEMask> mask;
  TIOParamsVals params;
  int32_t count = -1;
  bool aborted = false;
  TIEAbortReason reason;
};

void Read(const Bytes& b, Frame& f, int32_t index = 0) {
  iotest::TestProgress progress(&f.reason);
  TIEMemStream s(b.data(), int64_t(b.size()));
  f.params.GIF_ImageIndex = index;
  ReadGif(s, f.bitmap, f.count, f.params, progress, false, f.mask, false);
  f.aborted = progress.aborting;
}

// Frames 0 .. index composed, without the IO component.
int32_t Compose(const Bytes& b, Frame& f, int32_t index) {
  iotest::TestProgress progress(&f.reason);
  TIEMemStream s(b.data(), int64_t(b.size()));
  f.params.GIF_ImageIndex = index;
  const int32_t count = ReadGifComposed(s, f.bitmap, f.params, progress);
  f.aborted = progress.aborting;
  return count;
}

// The composed frame `index`, through the IO component.
iotest::Rgba LoadComposed(const std::filesystem::path& file, int32_t index, int32_t* count = nullptr,
                          TIOParamsVals* params = nullptr) {
  TViruzIvIO io;
  io.Params->GIF_ImageIndex = index;
  const int32_t n = io.LoadFromFileGIF(file.string());
  EXPECT_FALSE(io.Aborting);
  if (count) *count = n;
  if (params) params->Assign(*io.Params);
  return iotest::FromBitmap(*io.WorkBitmap);
}

// A GIF put together block by block: one global table, frames of raw
// indices coded by our encoder (or given as LZW data).
struct GifBuilder {
  Bytes b;
  GifBuilder(int32_t w, int32_t h, std::vector<TRGB> table) {
    const std::string sig = "GIF89a";
    b.assign(sig.begin(), sig.end());
    int bits = 1;
    while ((1 << bits) < int(table.size())) ++bits;
    table.resize(size_t(1) << bits);
    b.insert(b.end(), {uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), uint8_t(0x80 | (bits - 1)), 0, 0});
    for (const TRGB& c : table) b.insert(b.end(), {c.r, c.g, c.b});
  }
  void Control(int disposal, int transparent = -1, int delay = 0) {
    b.insert(b.end(), {0x21, 0xF9, 4, uint8_t((disposal << 2) | (transparent >= 0 ? 1 : 0)), uint8_t(delay),
                       uint8_t(delay >> 8), uint8_t(transparent >= 0 ? transparent : 0), 0});
  }
  void Descriptor(int32_t x, int32_t y, int32_t w, int32_t h, bool interlaced = false) {
    b.insert(b.end(), {0x2C, uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8), uint8_t(w), uint8_t(w >> 8),
                       uint8_t(h), uint8_t(h >> 8), uint8_t(interlaced ? 0x40 : 0)});
  }
  void Image(int32_t x, int32_t y, int32_t w, int32_t h, const Bytes& indices, int bpp = 8) {
    Descriptor(x, y, w, h);
    Data(w, h, indices, bpp);
  }
  // A frame with a local table of two colours.
  void LocalImage(int32_t x, int32_t y, int32_t w, int32_t h, const TRGB& c0, const TRGB& c1, const Bytes& indices) {
    Descriptor(x, y, w, h);
    b.back() = 0x80;
    b.insert(b.end(), {c0.r, c0.g, c0.b, c1.r, c1.g, c1.b});
    Data(w, h, indices, 2);
  }
  void Data(int32_t w, int32_t h, const Bytes& indices, int bpp) {
    TMemoryStream s;
    GifLzwEncode(s, h, w, false, indices.data(), bpp);
    b.insert(b.end(), s.Memory(), s.Memory() + s.GetSize());
  }
  void Comment(const std::vector<std::string>& blocks) {
    b.insert(b.end(), {0x21, 0xFE});
    for (const std::string& t : blocks) {
      b.push_back(uint8_t(t.size()));
      b.insert(b.end(), t.begin(), t.end());
    }
    b.push_back(0);
  }
  // LZW data (code size 8) that paints about `paint` pixels of colour 1
  // with the fewest bytes: strings one longer each time, the table cleared
  // when full; then `floodBytes` of Clear codes that paint nothing.
  void RampData(int64_t paint, int64_t floodBytes) {
    uint32_t acc = 0;
    int accBits = 0;
    Bytes data;
    int width = 9;
    auto put = [&](int32_t code) {
      acc |= uint32_t(code) << accBits;
      accBits += width;
      while (accBits >= 8) {
        data.push_back(uint8_t(acc));
        acc >>= 8;
        accBits -= 8;
      }
    };
    auto clear = [&] {
      put(256);
      width = 9;
    };
    int64_t painted = 0;
    while (painted < paint) {
      clear();
      put(1);
      ++painted;
      for (int32_t next = 258; next < 4096 && painted < paint; ++next) {
        put(next);
        painted += next - 256;
        if (next + 1 == (1 << width) && width < 12) ++width;
      }
    }
    for (int64_t n = 0; n * 9 < floodBytes * 8; ++n) clear();
    put(257);
    if (accBits > 0) data.push_back(uint8_t(acc));
    b.push_back(8);
    for (size_t at = 0; at < data.size(); at += 255) {
      const size_t n = std::min<size_t>(255, data.size() - at);
      b.push_back(uint8_t(n));
      b.insert(b.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
    }
    b.push_back(0);
  }
  Bytes Done() {
    b.push_back(0x3B);
    return b;
  }
};

// A logical screen of w x h with a 256-colour table and `frames` frames
// of fw x fh at the origin, each painting `paint` pixels before
// `floodBytes` of Clear codes.
Bytes RampGif(int32_t w, int32_t h, int32_t frames, int32_t fw, int32_t fh, int64_t paint, int64_t floodBytes,
              bool interlaced = false) {
  std::vector<TRGB> table(256);
  table[1] = TRGB{10, 200, 30};
  GifBuilder g(w, h, table);
  for (int32_t k = 0; k < frames; ++k) {
    g.Descriptor(0, 0, fw, fh, interlaced);
    g.RampData(paint, floodBytes);
  }
  return g.Done();
}

const TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{};

TEST(GifFilt, WriterRoundTripsThroughOurReader) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int32_t bits;
    bool interlaced;
  };
  const Case cases[] = {
      {"rgb 8 bits", ie24RGB, 8, false}, {"rgb interlaced", ie24RGB, 8, true}, {"palette", ie8p, 8, false},
      {"bilevel", ie1g, 1, false},       {"rgb 4 bits", ie24RGB, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = iotest::TestPicture(37, 21, c.format, c.bits == 4 ? 2 : 4, false);
    ASSERT_TRUE(src);
    TIOParamsVals params;
    params.BitsPerSample = c.bits;
    params.GIF_Interlaced = c.interlaced;
    Frame f;
    Read(Write(*src, params), f);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.bitmap.PixelFormat, c.format == ie1g ? ie1g : ie24RGB);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(f.bitmap), iotest::FromBitmap(*src)), 0);
    EXPECT_EQ(f.params.GIF_Interlaced, c.interlaced);
  }
}

TEST(GifFilt, AlphaBecomesTheTransparentEntry) {
  auto src = iotest::Gradient(16, 8, 4);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 16; ++x) src->SetAlphaPixel(x, y, x < 4 ? 0 : 255);
  TIOParamsVals params;
  const Bytes file = Write(*src, params);
  EXPECT_EQ(file[10], 0xF7);  // a 256-entry global table
  Frame f;
  Read(file, f);
  ASSERT_TRUE(f.mask);
  EXPECT_TRUE(f.params.GIF_FlagTranspColor);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      EXPECT_EQ(f.mask->GetPixel(x, y), x < 4 ? 0 : 255);
      if (x >= 4) {
        EXPECT_EQ(f.bitmap.GetPixelAsRGB(x, y), src->GetPixelAsRGB(x, y));
      }
    }
}

TEST(GifFilt, CommentsOfAnyLengthKeepTheFileValid) {
  auto src = iotest::Gradient(4, 4, 2);
  TIOParamsVals params;
  const std::string l256(256, 'a'), l510(510, 'b');
  params.GIF_Comments = {"short", "", l256, l510};
  const Bytes file = Write(*src, params);
  Frame f;
  Read(file, f);
  ASSERT_FALSE(f.aborted);
  EXPECT_EQ(file.back(), 0x3B);
  std::string all;
  for (const std::string& s : f.params.GIF_Comments) all += s;
  EXPECT_EQ(all, "short" + l256 + l510);
  EXPECT_EQ(f.params.GIF_Comments.size(), 5u);  // 256 and 510 characters take two sub-blocks each
}

TEST(GifFilt, WritingFailsCleanly) {
  TIOParamsVals params;
  {
    SCOPED_TRACE("no bitmap");
    TIEBitmap empty;
    bool aborted = false;
    Write(empty, params, &aborted);
    EXPECT_TRUE(aborted);
  }
  auto src = iotest::Gradient(64, 64);
  for (int64_t cap : {int64_t(5), int64_t(100), int64_t(900)}) {
    SCOPED_TRACE("a stream that takes " + std::to_string(cap) + " bytes");
    struct Capped : TMemoryStream {
      int64_t cap;
      int64_t Write(const void* b, int64_t n) override {
        n = std::min(n, cap - Position());
        return n > 0 ? TMemoryStream::Write(b, n) : 0;
      }
    } s;
    s.cap = cap;
    iotest::TestProgress progress;
    WriteGif(s, *src, params, progress);
    EXPECT_TRUE(progress.aborting);
  }
  {
    SCOPED_TRACE("no encoder");
    params.GIF_LZWCompress = nullptr;
    bool aborted = false;
    Write(*src, params, &aborted);
    EXPECT_TRUE(aborted);
  }
}

TEST(GifFilt, ReaderBoundsItsBuffersByTheData) {
  {
    SCOPED_TRACE("a 65535 x 65535 frame of a few bytes is refused before allocating");
    GifBuilder g(65535, 65535, {kBlack, kWhite});
    g.Descriptor(0, 0, 65535, 65535);
    g.b.insert(g.b.end(), {2, 3, 0x44, 0x55, 0x66, 0});
    Frame f;
    Read(g.Done(), f);
    EXPECT_TRUE(f.aborted);
    EXPECT_TRUE(f.bitmap.IsEmpty());
  }
  {
    SCOPED_TRACE("an empty frame 60000 rows high does not grow the screen");
    GifBuilder g(4, 4, {kBlack, kWhite});
    g.Image(0, 0, 4, 4, Bytes(16, 1), 2);
    g.Descriptor(0, 0, 0, 60000);
    g.b.insert(g.b.end(), {2, 0});
    g.Image(1, 1, 2, 2, Bytes(4, 0), 2);
    Frame f;
    EXPECT_EQ(Compose(g.Done(), f, 2), 3);
    EXPECT_FALSE(f.aborted);
    EXPECT_EQ(f.bitmap.Width, 4);
    EXPECT_EQ(f.bitmap.Height, 4);
  }
  {
    SCOPED_TRACE("a 60000 x 60000 screen over two small frames is refused");
    GifBuilder g(60000, 60000, {kBlack, kWhite});
    g.Image(0, 0, 2, 2, Bytes(4, 1), 2);
    g.Image(0, 0, 2, 2, Bytes(4, 0), 2);
    Frame f;
    Compose(g.Done(), f, 1);
    EXPECT_TRUE(f.aborted);
  }
  {
    // The file's size alone once justified this screen: 2.35 GB composed.
    SCOPED_TRACE("a 16000 x 16000 screen over two 1 x 1 frames and 64 KB of comments is refused");
    GifBuilder g(16000, 16000, {kBlack, kWhite});
    g.Comment(std::vector<std::string>(260, std::string(255, 'x')));
    g.Image(0, 0, 1, 1, Bytes(1, 1), 2);
    g.Image(0, 0, 1, 1, Bytes(1, 0), 2);
    const Bytes file = g.Done();
    ASSERT_GT(file.size(), 64000u);
    Frame f;
    iotest::ExpectHeapPeakBelow(16 << 20, [&] { Compose(file, f, 1); });
    EXPECT_TRUE(f.aborted);
  }
  {
    SCOPED_TRACE("a screen is justified by the pixels of its frames");
    GifBuilder g(2000, 2000, {kBlack, kWhite});
    g.Image(0, 0, 1000, 1000, Bytes(1000 * 1000, 1), 2);
    g.Image(10, 10, 1, 1, Bytes(1, 0), 2);
    Frame f;
    EXPECT_EQ(Compose(g.Done(), f, 1), 2);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.bitmap.Width, 2000);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(999, 999), kWhite);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(10, 10), kBlack);
    EXPECT_EQ(f.bitmap.GetAlphaPixel(1500, 1500), 0);
  }
  {
    SCOPED_TRACE("indices beyond a two-entry table read black");
    GifBuilder g(4, 1, {kRed, kGreen});
    g.Image(0, 0, 4, 1, Bytes{0, 1, 200, 3}, 8);
    Frame f;
    Read(g.Done(), f);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), kRed);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(1, 0), kGreen);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(2, 0), kBlack);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(3, 0), kBlack);
  }
  {
    SCOPED_TRACE("data that ends early leaves index 0 after it");
    GifBuilder g(8, 8, {kRed, kGreen, kBlue, kWhite});
    Bytes idx(64, 3);
    g.Image(0, 0, 8, 8, idx, 2);
    Bytes file = g.b;
    file.resize(file.size() - 6);  // cut inside the data
    Frame f;
    Read(file, f);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), kWhite);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(7, 7), kRed);
  }
  {
    SCOPED_TRACE("damaged LZW data fails");
    GifBuilder g(8, 1, {kRed, kGreen});
    g.Descriptor(0, 0, 8, 1);
    // Clear, 1, then 7 where 6 is the next code, and too few pixels after it.
    g.b.insert(g.b.end(), {2, 2, 0xCC, 0x01, 0});
    Frame f;
    Read(g.Done(), f);
    EXPECT_TRUE(f.aborted);
  }
}

// A frame above a million pixels is kept only when its data reached a
// fair part of it (DeliveryJustifies): 63 and 100 KB of codes under 16000
// and 20000 pixels square reach about 56,000 pixels, and once made a
// picture of up to 1.2 GB at three bytes a pixel. The files are whole:
// their frames' sizes contradict their data.
TEST(GifBounds, KilobytesOfCodesUnderMillionsOfPixelsAreRefused) {
  for (const char* name : {"bounds/gif-16000sq-63KB.gif", "bounds/gif-20000sq-100KB.gif"}) {
    const Bytes file = iotest::ReadFileBytes(lftest::FixturePath(name));
    ASSERT_FALSE(file.empty());
    for (bool composed : {false, true}) {
      SCOPED_TRACE(std::string(name) + (composed ? ", composed" : ""));
      Frame f;
      iotest::ExpectHeapPeakBelow(16 << 20, [&] {
        if (composed)
          Compose(file, f, 0);
        else
          Read(file, f);
      });
      EXPECT_TRUE(f.aborted);
      EXPECT_EQ(f.reason.Kind(), iearDamaged);
      EXPECT_TRUE(f.bitmap.IsEmpty());
    }
  }
}

// Codes that paint a corner of a huge frame and then go on without
// painting (Clear codes) passed the delivery rule at 1/61 of a 16000 x
// 16000 frame and made a picture of 768 MB that was nearly all index 0; a
// second frame like it, or a screen of small painted frames, made more.
// The part of a picture its data never reached is now bounded; a frame
// its data fill is made whatever its size. The files are whole: damaged.
// A file's own counts drive the walk over its blocks: the owner is asked
// within it, and a raised abort flag ends it; comments past their bound
// are left out, with a warning, instead of costing tens of megabytes.
TEST(GifBounds, TheWalkSeesTheOwnerAndCommentsHaveABound) {
  GifBuilder g(1, 1, {kBlack, kWhite});
  // 100,000 comment sub-blocks of one NUL each: no text is kept.
  g.b.insert(g.b.end(), {0x21, 0xFE});
  for (int i = 0; i < 100000; ++i) g.b.insert(g.b.end(), {1, 0});
  g.b.push_back(0);
  g.Image(0, 0, 1, 1, {1}, 2);
  const Bytes file = g.Done();
  {
    SCOPED_TRACE("the abort flag raised");
    TIEMemStream s(file.data(), int64_t(file.size()));
    iotest::TestProgress progress;
    int asked = 0;
    progress.fOnProgress = [&](void*, int32_t) { ++asked; };
    TGifBlockReader r(s);
    r.WatchAbort(&progress);
    ASSERT_TRUE(r.ReadScreen());
    progress.aborting = true;
    TGifFrame frame;
    EXPECT_FALSE(r.NextFrame(frame, nullptr));
    EXPECT_EQ(asked, 1);
  }
  {
    SCOPED_TRACE("comments past 1 MB");
    GifBuilder c(1, 1, {kBlack, kWhite});
    c.Comment(std::vector<std::string>(5000, std::string(255, 'C')));
    c.Image(0, 0, 1, 1, {1}, 2);
    Frame f;
    Read(c.Done(), f);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.params.GIF_Comments.size(), size_t((1 << 20) / (64 + 255)));
    EXPECT_EQ(f.reason.Kind(), iearUnsupported);
    EXPECT_EQ(f.reason.Text(), "holds more than 1 MB of comments");
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), kWhite);
  }
}

TEST(GifBounds, APictureIsNotMadeBeyondWhatItsDataPainted) {
  struct Case {
    const char* name;
    int32_t w, h, frames, fw, fh;
    int64_t paint, flood;
    bool interlaced;
    int32_t index;
    bool noPicture = true;  // else what was composed before the refusal stands
  } cases[] = {
      {"1/61 painted, then Clear codes", 16000, 16000, 1, 16000, 16000, 4200000, 60000, false, 0},
      {"the same interlaced", 16000, 16000, 1, 16000, 16000, 4200000, 60000, true, 0},
      {"1/10 painted of 12000 x 9000", 12000, 9000, 1, 12000, 9000, 10800000, 20000, false, 0},
      {"two such frames", 16000, 16000, 2, 16000, 16000, 4200000, 60000, false, 1},
      {"painted frames on a huge screen", 16000, 16000, 2, 2000, 2000, 4000000, 0, false, 1},
      // A column short of the screen, so that no frame covers the ones
      // before it; few enough to be free of the bound on composing.
      {"many frames that paint nothing", 1001, 1000, 120, 1000, 1000, 0, 300, false, 119, false},
  };
  for (const Case& c : cases) {
    const Bytes file = RampGif(c.w, c.h, c.frames, c.fw, c.fh, c.paint, c.flood, c.interlaced);
    for (bool composed : {false, true}) {
      if (!composed && c.frames > 1) continue;
      SCOPED_TRACE(std::string(c.name) + (composed ? ", composed" : ""));
      Frame f;
      iotest::ExpectHeapPeakBelow(48 << 20, [&] {
        if (composed)
          Compose(file, f, c.index);
        else
          Read(file, f, c.index);
      });
      EXPECT_TRUE(f.aborted);
      EXPECT_EQ(f.reason.Kind(), iearDamaged);
      if (c.noPicture) {
        EXPECT_TRUE(f.bitmap.IsEmpty());
      }
    }
  }
}

TEST(GifBounds, AFrameItsDataPaintLoadsAtAnySize) {
  struct Case {
    const char* name;
    int32_t w, h;
    int64_t paint;
    bool interlaced;
  } cases[] = {
      {"filled", 3000, 2000, 6000000, false},
      {"filled, interlaced", 3000, 2000, 6000000, true},
      // Short of the whole, with the part never reached far below the bound.
      {"two thirds", 3000, 2000, 4000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = RampGif(c.w, c.h, 1, c.w, c.h, c.paint, 0, c.interlaced);
    Frame f;
    Compose(file, f, 0);
    ASSERT_FALSE(f.aborted);
    ASSERT_EQ(f.bitmap.Width, c.w);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), (TRGB{10, 200, 30}));
    const bool full = c.paint >= int64_t(c.w) * c.h;
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(c.w - 1, c.h - 1), full ? (TRGB{10, 200, 30}) : kBlack);
  }
}

// The decoder runs only for a picture the load's pixel limit lets be made:
// a frame past it, or a second frame whose screen is past it, is refused
// as too large before its codes are decoded into rows never shown.
int gDecodes = 0;
void CountedDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, TGifRowSink& rows) {
  ++gDecodes;
  GifLzwDecode(stream, height, width, interlaced, rows);
}

TEST(GifBounds, AFramePastThePixelLimitIsRefusedBeforeItIsDecoded) {
  struct Case {
    const char* name;
    int32_t w, h, frames, fw, fh, decodes;
    bool refused;
  } cases[] = {
      {"a frame past the limit", 1200, 1000, 1, 1200, 1000, 0, true},
      {"small frames on a screen past it", 1200, 1000, 2, 100, 100, 1, true},
      {"within it", 1000, 1000, 2, 999, 1000, 2, false},
      // The second frame covers the first, which is not decoded.
      {"within it, the last frame covering the screen", 1000, 1000, 2, 1000, 1000, 1, false},
  };
  for (const Case& c : cases) {
    const Bytes file = RampGif(c.w, c.h, c.frames, c.fw, c.fh, int64_t(c.fw) * c.fh, 0);
    for (bool composed : {false, true}) {
      if (!composed && c.frames > 1) continue;
      SCOPED_TRACE(std::string(c.name) + (composed ? ", composed" : ""));
      Frame f;
      iotest::TestProgress progress(&f.reason);
      TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{1000000, 0}, &progress));
      TIEMemStream s(file.data(), int64_t(file.size()));
      f.params.GIF_LZWDecompress = CountedDecode;
      f.params.GIF_ImageIndex = c.frames - 1;
      gDecodes = 0;
      if (composed) {
        ReadGifComposed(s, f.bitmap, f.params, progress);
      } else {
        ReadGif(s, f.bitmap, f.count, f.params, progress, false, f.mask, false);
      }
      EXPECT_EQ(gDecodes, c.decodes);
      EXPECT_EQ(bool(progress.aborting), c.refused);
      if (c.refused) {
        EXPECT_EQ(f.reason.Kind(), iearTooLarge);
        EXPECT_TRUE(f.bitmap.IsEmpty());
      }
    }
  }
}

// The owner's abort, raised as the decoder starts on a frame.
std::atomic<bool>* gAbortOnDecode = nullptr;
void DecodeAfterAbort(TStream& stream, int32_t height, int32_t width, bool interlaced, TGifRowSink& rows) {
  *gAbortOnDecode = true;
  GifLzwDecode(stream, height, width, interlaced, rows);
}

// The abort stops the decoding at its next row, and no picture is made of
// the frame it stopped.
TEST(GifBounds, TheOwnersAbortEndsTheDecoding) {
  const Bytes file = RampGif(3000, 2000, 1, 3000, 2000, 6000000, 0);
  for (bool composed : {false, true}) {
    SCOPED_TRACE(composed ? "composed" : "one frame");
    Frame f;
    iotest::TestProgress progress(&f.reason);
    gAbortOnDecode = &progress.aborting;
    TIEMemStream s(file.data(), int64_t(file.size()));
    f.params.GIF_LZWDecompress = DecodeAfterAbort;
    if (composed) {
      ReadGifComposed(s, f.bitmap, f.params, progress);
    } else {
      int32_t count = 0;
      ReadGif(s, f.bitmap, count, f.params, progress, false, f.mask, false);
    }
    EXPECT_TRUE(progress.aborting);
    EXPECT_TRUE(f.bitmap.IsEmpty());
  }
}

// The folder browser stops a thumbnail from the load's progress handler
// (its cancel flag): the decoding of a large frame tells the owner where it
// is every band of rows, so a cancel that comes with the first report after
// the start ends it there, and no picture is made.
TEST(GifBounds, TheOwnersCancelThroughItsProgressHandlerEndsTheDecoding) {
  const Bytes file = RampGif(64, 400, 1, 64, 400, 64 * 400, 0);
  Frame whole;
  Compose(file, whole, 0);
  ASSERT_FALSE(whole.aborted);
  Frame f;
  iotest::CancelOnReport progress(2);
  TIEMemStream s(file.data(), int64_t(file.size()));
  ReadGifComposed(s, f.bitmap, f.params, progress);
  EXPECT_TRUE(progress.aborting);
  EXPECT_LE(progress.reportsAfter, 1);
  EXPECT_TRUE(f.bitmap.IsEmpty());
}

TEST(GifBounds, ALargeFrameCutShortLoadsWhenAFairPartCameThrough) {
  const int32_t w = 1200, h = 1000;
  Bytes idx(size_t(w) * h);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t((i * 7 + i / 5) & 3);
  const std::vector<TRGB> table = {kRed, kGreen, kBlue, kWhite};
  GifBuilder g(w, h, table);
  const size_t dataStart = g.b.size() + 10;  // after the image descriptor
  g.Image(0, 0, w, h, idx, 2);
  const Bytes whole = g.Done();
  const size_t dataSize = whole.size() - 1 - dataStart;
  for (size_t parts : {2, 200}) {
    SCOPED_TRACE("the first 1/" + std::to_string(parts) + " of the data");
    const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(dataStart + dataSize / parts));
    Frame f;
    Read(cut, f);
    EXPECT_EQ(f.reason.Kind(), iearTruncated);
    EXPECT_EQ(f.aborted, parts == 200);
    if (parts == 2) {
      ASSERT_EQ(f.bitmap.Width, w);
      for (int32_t x = 0; x < w; ++x) ASSERT_EQ(f.bitmap.GetPixelAsRGB(x, 0), table[idx[size_t(x)]]) << x;
      EXPECT_EQ(f.bitmap.GetPixelAsRGB(w - 1, h - 1), kRed);  // not reached: index 0
    }
  }
}

// Data that end, whole, before a frame's last pixel: the frame loads as
// far as they go, index 0 after them, with the damaged warning and the
// abort flag clear. A cut inside them stays incomplete; a frame they fill
// has no fault.
TEST(GifFilt, AFrameItsWholeDataLeaveShortLoadsWithTheDamagedWarning) {
  struct Case {
    const char* name;
    int32_t painted;  // of the 8 x 8 frame's pixels
    size_t cut;       // bytes taken off the file's end
    TIEAbortKind kind;
  } cases[] = {
      {"half the rows", 32, 0, iearDamaged},           // rows 4 to 7 never begun
      {"into the fifth row", 35, 0, iearDamaged},      // a row begun, not filled
      {"all but the last pixel", 63, 0, iearDamaged},  // every row begun
      {"without the trailer", 35, 1, iearDamaged},     // the frame's data still whole
      {"cut inside the data", 63, 3, iearTruncated},   // the file ends in them
      {"every pixel", 64, 0, iearNone},
  };
  for (const Case& c : cases) {
    GifBuilder g(8, 8, {kRed, kGreen, kBlue, kWhite});
    g.Descriptor(0, 0, 8, 8);
    g.Data(c.painted, 1, Bytes(size_t(c.painted), 3), 2);
    Bytes file = g.Done();
    file.resize(file.size() - c.cut);
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(std::string(c.name) + (way == 0 ? "" : way == 1 ? ", composed" : ", through the component"));
      Frame f;
      if (way == 0) {
        Read(file, f);
      } else if (way == 1) {
        Compose(file, f, 0);
      } else {
        TViruzIvIO io;
        TIEMemStream s(file.data(), int64_t(file.size()));
        io.LoadFromStreamFormat(s, ioGIF);
        f.aborted = io.Aborting;
        f.reason.Set(io.AbortReason.Kind(), io.AbortReason.Text());
        f.bitmap.Assign(*io.WorkBitmap);
      }
      ASSERT_FALSE(f.aborted);
      EXPECT_EQ(f.reason.Kind(), c.kind);
      if (c.kind == iearDamaged) {
        EXPECT_EQ(f.reason.Text(), "has too little data for frame 1");
      }
      ASSERT_EQ(f.bitmap.Width, 8);
      EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), kWhite);
      if (c.cut == 0 && c.painted < 64) {
        EXPECT_EQ(f.bitmap.GetPixelAsRGB((c.painted - 1) % 8, (c.painted - 1) / 8), kWhite);
        EXPECT_EQ(f.bitmap.GetPixelAsRGB(c.painted % 8, c.painted / 8), kRed);
      }
    }
  }
  // Of several frames, the short one is named.
  GifBuilder g(8, 8, {kRed, kGreen, kBlue, kWhite});
  g.Image(0, 0, 8, 8, Bytes(64, 1), 2);
  g.Descriptor(0, 0, 8, 8);
  g.Data(35, 1, Bytes(35, 3), 2);
  Frame f;
  EXPECT_EQ(Compose(g.Done(), f, 1), 2);
  ASSERT_FALSE(f.aborted);
  EXPECT_EQ(f.reason.Kind(), iearDamaged);
  EXPECT_EQ(f.reason.Text(), "has too little data for frame 2");
  EXPECT_EQ(f.bitmap.GetPixelAsRGB(2, 4), kWhite);
  EXPECT_EQ(f.bitmap.GetPixelAsRGB(3, 4), kRed);
}

TEST(GifFilt, ParametersCommentsAndCounts) {
  GifBuilder g(10, 6, {kRed, kGreen, kBlue, kWhite});
  g.Comment({"one", "two"});
  g.Control(1, -1, 25);
  g.Image(0, 0, 10, 6, Bytes(60, 1), 2);
  g.Comment({"three", std::string("\0four", 5)});
  g.Control(2, 3, 40);
  g.Image(2, 1, 3, 2, Bytes(6, 2), 2);
  g.Comment({"five"});
  const Bytes file = g.Done();
  for (int32_t index : {0, 1}) {
    SCOPED_TRACE(index);
    Frame f;
    Read(file, f, index);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.count, 2);
    EXPECT_EQ(f.params.GIF_ImageCount, 2);
    EXPECT_EQ(f.params.GIF_Comments, (TIEStringList{"one", "two", "three", "five"}));
    EXPECT_EQ(f.params.GIF_DelayTime, index == 0 ? 25 : 40);
    EXPECT_EQ(f.params.GIF_Action, index == 0 ? 1 : 2);
    EXPECT_EQ(f.params.GIF_FlagTranspColor, index == 1);
    EXPECT_EQ(f.params.GIF_XPos, index == 0 ? 0 : 2);
    EXPECT_EQ(f.params.Width, index == 0 ? 10 : 3);
    EXPECT_EQ(f.params.GIF_WinWidth, 10);
  }
}

// Frames drawn by hand over a 6 x 4 screen: what each disposal leaves.
TEST(GifFilt, ComposesEachDisposalInOnePass) {
  for (int disposal : {0, 1, 2, 3}) {
    SCOPED_TRACE("disposal " + std::to_string(disposal));
    GifBuilder g(6, 4, {kRed, kGreen, kBlue, kWhite});
    g.Control(1);
    g.Image(0, 0, 6, 4, Bytes(24, 0), 2);  // red screen
    g.Control(disposal, 3);
    g.Image(1, 1, 2, 2, Bytes{1, 3, 1, 1}, 2);  // green, one pixel transparent
    g.Control(1);
    g.Image(4, 0, 1, 1, Bytes{2}, 2);  // blue dot
    lftest::ScratchDir dir;
    iotest::WriteFileBytes(dir / "a.gif", g.Done());
    int32_t count = 0;
    TIOParamsVals params;
    const iotest::Rgba got = LoadComposed(dir / "a.gif", 2, &count, &params);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(params.GIF_ImageIndex, 2);
    EXPECT_EQ(params.GIF_Action, 2);
    ASSERT_EQ(got.width, 6);
    const uint8_t* p11 = got.At(1, 1);
    const uint8_t* p21 = got.At(2, 1);  // frame 1 transparent there: frame 0 shows
    if (disposal == 2) {
      EXPECT_EQ(p11[3], 0);
    } else if (disposal == 3) {
      EXPECT_EQ(Bytes(p11, p11 + 4), (Bytes{255, 0, 0, 255}));
    } else {
      EXPECT_EQ(Bytes(p11, p11 + 4), (Bytes{0, 255, 0, 255}));
    }
    if (disposal != 2) {
      EXPECT_EQ(Bytes(p21, p21 + 4), (Bytes{255, 0, 0, 255}));
    }
    const uint8_t* p40 = got.At(4, 0);
    EXPECT_EQ(Bytes(p40, p40 + 4), (Bytes{0, 0, 255, 255}));
  }
}

// A composed screen's alpha channel says full only where every pixel is
// opaque: a screen its frames leave partly bare is seen through there (the
// display and the writers go by the flag).
TEST(GifFilt, ComposedScreenIsFullOnlyWhereFramesCoverIt) {
  for (const bool covered : {false, true}) {
    SCOPED_TRACE(covered ? "covered" : "partly bare");
    GifBuilder g(4, 2, {kRed, kGreen, kBlue, kWhite});
    g.Image(0, 0, covered ? 4 : 2, 2, Bytes(covered ? 8 : 4, 0), 2);
    g.Image(1, 0, 1, 1, Bytes{2}, 2);
    Frame f;
    EXPECT_EQ(Compose(g.Done(), f, 1), 2);
    ASSERT_FALSE(f.aborted);
    ASSERT_TRUE(f.bitmap.HasAlphaChannel());
    EXPECT_EQ(f.bitmap.GetAlphaPixel(3, 1), covered ? 255 : 0);
    EXPECT_EQ(f.bitmap.AlphaChannel->Full, covered);
  }
}

TEST(GifFilt, FrameIndexBeyondTheCountComposesEveryFrame) {
  GifBuilder g(3, 1, {kRed, kGreen, kBlue, kWhite});
  g.Image(0, 0, 3, 1, Bytes{0, 0, 0}, 2);
  g.Image(1, 0, 1, 1, Bytes{1}, 2);
  g.Image(2, 0, 1, 1, Bytes{2}, 2);
  lftest::ScratchDir dir;
  iotest::WriteFileBytes(dir / "a.gif", g.Done());
  int32_t count = 0;
  TIOParamsVals params;
  const iotest::Rgba got = LoadComposed(dir / "a.gif", 7, &count, &params);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(params.GIF_ImageIndex, 7);
  EXPECT_EQ(got.px, (Bytes{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}));
  Frame f;
  Read(iotest::ReadFileBytes(dir / "a.gif"), f, 7);
  EXPECT_EQ(f.count, 3);
  EXPECT_TRUE(f.bitmap.IsEmpty());
}

// A composed screen takes a bilevel frame's format only while black and
// white are all it shows, and then maps them exactly: a screen restored to
// black stays black (a threshold at its mean colour made it white), and a
// screen that shows another colour keeps it.
TEST(GifFilt, ComposedScreenIsBilevelOnlyInBlackAndWhite) {
  {
    SCOPED_TRACE("a frame restored to black");
    GifBuilder g(4, 2, {kBlack, kWhite});
    g.Control(1);
    g.Image(0, 0, 4, 2, Bytes(8, 0), 2);
    g.Control(3);
    g.Image(1, 0, 2, 1, Bytes{1, 1}, 2);
    g.Control(1);
    g.Image(3, 1, 1, 1, Bytes{0}, 2);
    const Bytes file = g.Done();
    for (int32_t index : {1, 2}) {
      SCOPED_TRACE(index);
      Frame f;
      EXPECT_EQ(Compose(file, f, index), 3);
      ASSERT_FALSE(f.aborted);
      EXPECT_EQ(f.bitmap.PixelFormat, ie1g);
      for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 4; ++x) {
          const bool white = index == 1 && y == 0 && (x == 1 || x == 2);
          EXPECT_EQ(f.bitmap.GetPixelAsRGB(x, y), white ? kWhite : kBlack) << x << "," << y;
          EXPECT_EQ(f.bitmap.GetAlphaPixel(x, y), 255);
        }
    }
  }
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "red under a bilevel frame, native" : "red under a bilevel frame");
    GifBuilder g(3, 1, {kBlack, kWhite});
    g.Control(1);
    g.LocalImage(0, 0, 3, 1, kRed, kGreen, Bytes{0, 1, 0});
    g.Control(1);
    g.Image(1, 0, 1, 1, Bytes{1}, 2);
    Frame f;
    f.params.IsNativePixelFormat = native;
    EXPECT_EQ(Compose(g.Done(), f, 1), 2);
    ASSERT_FALSE(f.aborted);
    EXPECT_EQ(f.bitmap.PixelFormat, native ? ie8p : ie24RGB);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), kRed);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(1, 0), kWhite);
    EXPECT_EQ(f.bitmap.GetPixelAsRGB(2, 0), kRed);
  }
}

TEST(GifFilt, DeleteGifImageCountsAndRemovesFrames) {
  GifBuilder g(3, 1, {kRed, kGreen, kBlue, kWhite});
  for (uint8_t i = 0; i < 3; ++i) {
    g.Control(1, -1, 10 + i);
    g.Image(0, 0, 3, 1, Bytes(3, i), 2);
  }
  lftest::ScratchDir dir;
  const auto file = dir / "a.gif";
  iotest::WriteFileBytes(file, g.Done());
  EXPECT_EQ(GifImageCountOfFile(file.string()), 3);
  EXPECT_EQ(ImageCountOfFile(file.string()), 3);  // the same count through the codec list
  EXPECT_EQ(DeleteGifImage(file.string(), 1, true), 2);
  EXPECT_EQ(GifImageCountOfFile(file.string()), 2);
  Frame f;
  Read(iotest::ReadFileBytes(file), f, 1);
  EXPECT_EQ(f.params.GIF_DelayTime, 12);
  EXPECT_EQ(f.bitmap.GetPixelAsRGB(0, 0), kBlue);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left

  EXPECT_EQ(GifImageCountOfFile((dir / "missing.gif").string()), 0);
  iotest::WriteFileBytes(dir / "not.gif", Bytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(DeleteGifImage((dir / "not.gif").string(), 0, true), 0);
  EXPECT_EQ(iotest::ReadFileBytes(dir / "not.gif").size(), 14u);
}

TEST(GifFilt, SingleFrameThroughTheComponentKeepsTransparencyAndBackground) {
  GifBuilder g(2, 1, {kRed, kGreen});
  g.Control(0, 1);
  g.Image(0, 0, 2, 1, Bytes{0, 1}, 2);
  lftest::ScratchDir dir;
  iotest::WriteFileBytes(dir / "a.gif", g.Done());
  TViruzIvIO io;
  EXPECT_EQ(io.LoadFromFileGIF((dir / "a.gif").string()), 1);
  ASSERT_FALSE(io.Aborting);
  ASSERT_TRUE(io.WorkBitmap->HasAlphaChannel());
  EXPECT_EQ(io.WorkBitmap->GetAlphaPixel(0, 0), 255);
  EXPECT_EQ(io.WorkBitmap->GetAlphaPixel(1, 0), 0);
  EXPECT_EQ(io.GetBackground(), TRGB2TColor(kGreen));
  TMemoryStream out;
  io.SaveToStreamGIF(out);
  EXPECT_FALSE(io.Aborting);
}

// --- ImageMagick and netpbm as the independent writers and readers ---

// Two 4 x 1 frames over black, white, red and blue: frame 0 all four,
// frame 1 of the LZW data given (code size byte, sub-blocks, terminator).
Bytes TwoFrames(const Bytes& second) {
  GifBuilder g(4, 1, {kBlack, kWhite, kRed, kBlue});
  g.Image(0, 0, 4, 1, {0, 1, 2, 3}, 2);
  g.Descriptor(0, 0, 4, 1);
  g.b.insert(g.b.end(), second.begin(), second.end());
  return g.Done();
}

// LZW data that other decoders read load as they read them, with the
// damaged warning where codes beyond the table fill the frame; data no
// decoder reads end the picture at the frames before them, which stand,
// with the damaged warning. As the only frame, such data are refused.
TEST(GifFilt, LzwDataOtherDecodersReadLoadsAndTheFramesBeforeWhatNoneReadsStand) {
  const std::vector<TRGB> frame0 = {kBlack, kWhite, kRed, kBlue};
  struct Case {
    const char* name;
    Bytes second;
    TIEAbortKind kind;
    const char* text;
    std::vector<TRGB> pixels;  // the composed frame 1
  } cases[] = {
      // Clear, 1, 7 where 6 is the next code ("1 1"), 0, 0.
      {"a code beyond the table mid-frame",
       {2, 2, 0xCC, 0x01, 0},
       iearDamaged,
       "has LZW codes beyond its table in frame 2",
       {kWhite, kWhite, kWhite, kBlack}},
      // Clear, 3, 2, 1, 0 and no end code.
      {"no end code", {2, 2, 0x9C, 0x02, 0}, iearNone, "", {kBlue, kRed, kWhite, kBlack}},
      // 12-bit codes: Clear (2048), 1, 2, 3, 0, end (2049).
      {"code size 11",
       {11, 9, 0x00, 0x18, 0x00, 0x02, 0x30, 0x00, 0x00, 0x10, 0x80, 0},
       iearNone,
       "",
       {kWhite, kRed, kBlue, kBlack}},
      // Codes 14 bits wide: frame 0 is what shows.
      {"code size 13", {13, 2, 0xCC, 0x01, 0}, iearDamaged, "bad LZW data in frame 2", frame0},
      // 6 (no root) where the implied Clear wants one, then 7 beyond the
      // next code 6, then 7: every code invalid, yet they would fill it.
      {"every code invalid", {2, 2, 0xFE, 0x01, 0}, iearDamaged, "bad LZW data in frame 2", frame0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    Compose(TwoFrames(c.second), f, 1);
    ASSERT_FALSE(f.aborted) << f.reason.Text();
    EXPECT_EQ(f.reason.Kind(), c.kind);
    EXPECT_EQ(f.reason.Text(), c.text);
    ASSERT_EQ(f.bitmap.Width, 4);
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(f.bitmap.GetPixelAsRGB(x, 0), c.pixels[size_t(x)]) << x;
  }
  // The only frame in such codes: no picture. (The every-code-invalid
  // stream as a 2 x 2 frame, as such files come.)
  for (const auto& [name, w, h, data] : {std::tuple{"code size 13", 4, 1, Bytes{13, 2, 0xCC, 0x01, 0}},
                                         std::tuple{"every code invalid", 2, 2, Bytes{2, 2, 0xFE, 0x01, 0}}}) {
    SCOPED_TRACE(name);
    GifBuilder only(w, h, {kBlack, kWhite});
    only.Descriptor(0, 0, w, h);
    only.b.insert(only.b.end(), data.begin(), data.end());
    Frame f;
    Compose(only.Done(), f, 0);
    EXPECT_TRUE(f.aborted);
    EXPECT_EQ(f.reason.Kind(), iearDamaged);
    EXPECT_EQ(f.reason.Text(), "bad LZW data in frame 1");
  }
}

// A decoder that is asked and reads nothing (the frame is then unreadable).
void RefusingDecoder(TStream&, int32_t, int32_t, bool, TGifRowSink&) { ++gDecodes; }

// One frame of an animation over a 6 x 4 screen of red, green, blue and
// index 3 (white), which only keyed frames use, as their transparent
// index.
struct AnimFrame {
  int32_t x, y, w, h;
  int disposal;
  bool keyed;
  bool unreadable = false;  // LZW data no decoder reads (14-bit codes)
};

// The animation; with `keyEvery`, every frame keyed to index 3: frames
// without transparency never use it, so they draw the same pixels, yet no
// frame covers the screen for the composition to begin at.
Bytes Animation(const std::vector<AnimFrame>& frames, bool keyEvery) {
  GifBuilder g(6, 4, {kRed, kGreen, kBlue, kWhite});
  for (size_t k = 0; k < frames.size(); ++k) {
    const AnimFrame& f = frames[k];
    g.Control(f.disposal, f.keyed || keyEvery ? 3 : -1);
    if (f.unreadable) {
      g.Descriptor(f.x, f.y, f.w, f.h);
      g.b.insert(g.b.end(), {13, 2, 0xCC, 0x01, 0});
      continue;
    }
    Bytes indices(size_t(f.w * f.h));
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 7 + k) % (f.keyed ? 4 : 3));
    g.Image(f.x, f.y, f.w, f.h, indices, 2);
  }
  return g.Done();
}

// Frames a later frame covers whole (opaque, at the origin, no smaller than
// the screen) cannot show: the composition begins at the last such frame,
// and its picture is the one every frame composed gives.
TEST(GifCompose, FramesACoveringFrameHidesAreNotDecoded) {
  const AnimFrame full{0, 0, 6, 4, 1, false}, spot{4, 0, 2, 2, 1, true}, dot{1, 1, 1, 1, 0, false};
  struct Case {
    const char* name;
    std::vector<AnimFrame> frames;
    std::vector<int> decodes;  // for each frame asked
  } cases[] = {
      {"a covering frame", {full, spot, full, spot, dot}, {1, 2, 1, 2, 3}},
      {"one that brings back what it covered (disposal 3) covers only when asked",
       {full, spot, {0, 0, 6, 4, 3, false}, dot},
       {1, 2, 1, 4}},
      {"one that leaves the background (disposal 2)", {full, spot, {0, 0, 6, 4, 2, false}, dot}, {1, 2, 1, 2}},
      {"a keyed full frame covers nothing", {full, spot, {0, 0, 6, 4, 1, true}, dot}, {1, 2, 3, 4}},
      {"off the origin", {full, {1, 0, 6, 4, 1, false}, dot}, {1, 2, 3}},
      {"smaller than an earlier frame that grew the screen", {{0, 0, 8, 5, 1, false}, full, dot}, {1, 2, 3}},
      {"larger than the screen", {full, spot, {0, 0, 8, 5, 1, false}, dot}, {1, 2, 1, 2}},
      {"an unreadable covering frame: the frames before it stand",
       {full, spot, {0, 0, 6, 4, 1, false, true}, dot},
       {1, 2, 3, 3}},
  };
  for (const Case& c : cases) {
    const Bytes file = Animation(c.frames, false), everyFrame = Animation(c.frames, true);
    for (int32_t index = 0; index < int32_t(c.frames.size()); ++index) {
      SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(index));
      Frame got, want;
      want.params.GIF_LZWDecompress = got.params.GIF_LZWDecompress = &CountedDecode;
      gDecodes = 0;
      const int32_t wantCount = Compose(everyFrame, want, index);
      const int everyDecode = gDecodes;
      gDecodes = 0;
      EXPECT_EQ(Compose(file, got, index), wantCount);
      EXPECT_EQ(gDecodes, c.decodes[size_t(index)]);
      EXPECT_LE(gDecodes, everyDecode);
      EXPECT_EQ(got.aborted, want.aborted);
      EXPECT_EQ(got.reason.Kind(), want.reason.Kind());
      EXPECT_EQ(got.reason.Text(), want.reason.Text());
      EXPECT_EQ(got.bitmap.PixelFormat, want.bitmap.PixelFormat);
      const iotest::Rgba a = iotest::FromBitmap(got.bitmap), b = iotest::FromBitmap(want.bitmap);
      ASSERT_EQ(a.width, b.width);
      ASSERT_EQ(a.height, b.height);
      EXPECT_EQ(a.px, b.px);
    }
  }
}

// 500 KB of frames of 16 MP each took 20 s to reach their last: the
// frames composed before the one asked cost their pixels, which past
// kGifFreeComposePixels the file's bytes must justify, else the file is
// refused before a frame is decoded.
TEST(GifBounds, ReachingAFrameTakesNoMoreComposingThanTheFileJustifies) {
  constexpr int32_t kSide = 8192;
  constexpr int32_t kFreeFrames = int32_t(kGifFreeComposePixels / (int64_t(kSide) * kSide));
  std::vector<TRGB> table(256);
  GifBuilder g(kSide, kSide, table);
  for (int32_t k = 0; k < kFreeFrames + 2; ++k) {
    g.Control(1, 0);  // keyed: no frame covers the ones before it
    g.Descriptor(0, 0, kSide, kSide);
    g.RampData(4096, int64_t(kSide) * kSide / 4096);
  }
  const Bytes file = g.Done();
  Bytes padded = file;
  padded.pop_back();  // the trailer
  const int64_t work = int64_t(kFreeFrames + 1) * kSide * kSide;
  GifBuilder comment(1, 1, {kBlack});
  comment.b.clear();
  comment.Comment(std::vector<std::string>(size_t(work / kGifComposePixelsPerByte / 255 + 1), std::string(255, 'x')));
  padded.insert(padded.end(), comment.b.begin(), comment.b.end());
  padded.push_back(0x3B);
  struct Case {
    const char* name;
    const Bytes& file;
    int32_t index;
    bool refused;
  } cases[] = {
      {"the frames free of the bound", file, kFreeFrames, false},
      {"one more", file, kFreeFrames + 1, true},
      {"one more, in a file whose bytes justify it", padded, kFreeFrames + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.params.GIF_LZWDecompress = &RefusingDecoder;
    gDecodes = 0;
    Compose(c.file, f, c.index);
    EXPECT_TRUE(f.aborted);
    if (c.refused) {
      EXPECT_EQ(gDecodes, 0);
      EXPECT_EQ(f.reason.Kind(), iearDamaged);
      EXPECT_EQ(f.reason.Text(), "needs far more composing to reach frame " + std::to_string(c.index + 1) +
                                     " than its data can justify");
    } else {
      EXPECT_EQ(gDecodes, 1);  // its first frame, which reads as nothing
      EXPECT_EQ(f.reason.Text(), "bad LZW data in frame 1");
    }
  }
}

class GifTools : public ::testing::Test {
 protected:
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("convert");
    IOTEST_REQUIRE_TOOL("giftopnm");
    IOTEST_REQUIRE_TOOL("ppmtogif");
  }
  // giftopnm's picture.
  iotest::Rgba Giftopnm(const std::filesystem::path& gif) {
    const auto pnm = dir / (gif.filename().string() + ".pnm");
    if (!iotest::Run("giftopnm '" + gif.string() + "' > '" + pnm.string() + "'")) return {};
    return iotest::DecodeWithImageMagick(pnm, dir.path());
  }
  lftest::ScratchDir dir;
};

TEST_F(GifTools, OurFilesReadTheSameInImageMagickAndNetpbm) {
  for (bool interlaced : {false, true})
    for (int32_t h : {1, 2, 3, 4, 29}) {
      SCOPED_TRACE(std::to_string(h) + (interlaced ? " rows interlaced" : " rows"));
      auto src = iotest::Gradient(31, h, 4);
      TIOParamsVals params;
      params.GIF_Interlaced = interlaced;
      const auto file = dir / "ours.gif";
      iotest::WriteFileBytes(file, Write(*src, params));
      const iotest::Rgba want = iotest::FromBitmap(*src);
      EXPECT_EQ(iotest::CountDifferent(iotest::DecodeWithImageMagick(file, dir.path()), want, 0, false), 0);
      EXPECT_EQ(iotest::CountDifferent(Giftopnm(file), want, 0, false), 0);
    }
}

// A 1-bit picture with transparency: both colours stay opaque where the
// alpha is, whichever pixels it covers. Transparency that is one of the
// two colours keeps the one-bit table; any other takes an entry of its own.
TEST_F(GifTools, APairWithTransparencyKeepsBothColours) {
  const TRGB gray{90, 90, 90}, light{230, 200, 170};
  struct Case {
    const char* name;
    TRGB c0, c1;            // the two colours, as a picture of ie1g or two RGB tones
    int transparentColour;  // every pixel of this colour transparent, else a block over both
    bool oneBitTable;
  };
  const Case cases[] = {
      {"black and white, a block", kBlack, kWhite, -1, false},
      {"two tones, a block", gray, light, -1, false},
      {"black and white, black transparent", kBlack, kWhite, 0, true},
      {"black and white, white transparent", kBlack, kWhite, 1, true},
      {"two tones, the dark one transparent", gray, light, 0, true},
  };
  const int32_t w = 13, h = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src;
    ASSERT_TRUE(src.Allocate(w, h, ie24RGB));
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const int bit = (x + 2 * y) % 3 == 0 ? 0 : 1;
        src.SetPixelRGB(x, y, bit ? c.c1 : c.c0);
        const bool clear = c.transparentColour < 0 ? (x >= 3 && x < 9 && y >= 2 && y < 5) : bit == c.transparentColour;
        // Any alpha below full is transparent in a GIF.
        src.SetAlphaPixel(x, y, clear ? (x % 2 ? 0 : 128) : 255);
      }
    if (c.c0 == kBlack && c.c1 == kWhite) {
      ASSERT_TRUE(src.SetPixelFormat(ie1g));
    }
    ASSERT_TRUE(src.HasAlphaChannel());
    iotest::Rgba want = iotest::FromBitmap(src);
    for (size_t i = 3; i < want.px.size(); i += 4) want.px[i] = want.px[i] == 255 ? 255 : 0;
    TIOParamsVals params;
    params.BitsPerSample = 1;
    const auto file = dir / "pair.gif";
    iotest::WriteFileBytes(file, Write(src, params));
    const Bytes bytes = iotest::ReadFileBytes(file);
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(bytes[10] & 7, c.oneBitTable ? 0 : 1);  // the global table's size
    Frame f;
    Read(bytes, f);
    ASSERT_FALSE(f.aborted);
    iotest::Rgba ours = iotest::FromBitmap(f.bitmap);
    ASSERT_TRUE(f.mask);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) ours.px[4 * size_t(y * w + x) + 3] = f.mask->GetPixel(x, y);
    const iotest::Rgba theirs = iotest::DecodeWithImageMagick(file, dir.path());
    for (const iotest::Rgba* got : {static_cast<const iotest::Rgba*>(&ours), &theirs}) {
      SCOPED_TRACE(got == &ours ? "our reader" : "ImageMagick");
      ASSERT_EQ(got->width, w);
      ASSERT_EQ(got->height, h);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t *g = got->At(x, y), *e = want.At(x, y);
          EXPECT_EQ(g[3], e[3]) << " at " << x << "," << y;
          if (e[3] == 255) {
            EXPECT_EQ((TRGB{g[2], g[1], g[0]}), (TRGB{e[2], e[1], e[0]})) << " at " << x << "," << y;
          }
        }
    }
  }
}

TEST_F(GifTools, TheirFilesReadAsTheyReadThem) {
  const auto ppm = dir / "src.ppm";
  ASSERT_TRUE(iotest::Run("convert -size 53x37 plasma:fractal -seed 3 -colors 200 -depth 8 '" + ppm.string() + "'"));
  struct Variant {
    const char* file;
    std::string command;
  };
  const std::string src = "'" + ppm.string() + "' ";
  const Variant variants[] = {
      {"pg.gif", "ppmtogif SRC > OUT"},
      {"pgi.gif", "ppmtogif -interlace SRC > OUT"},
      {"im.gif", "convert SRC OUT"},
      {"imi.gif", "convert SRC -interlace GIF OUT"},
      {"im16.gif", "convert SRC -colors 16 OUT"},
      {"im2.gif", "convert SRC -monochrome OUT"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.file);
    const auto file = dir / v.file;
    std::string cmd = v.command;
    cmd.replace(cmd.find("SRC"), 3, src);
    cmd.replace(cmd.find("OUT"), 3, "'" + file.string() + "'");
    ASSERT_TRUE(iotest::Run(cmd));
    Frame f;
    Read(iotest::ReadFileBytes(file), f);
    ASSERT_FALSE(f.aborted);
    const iotest::Rgba got = iotest::FromBitmap(f.bitmap);
    EXPECT_EQ(iotest::CountDifferent(got, Giftopnm(file), 0, false), 0);
    EXPECT_EQ(iotest::CountDifferent(got, iotest::DecodeWithImageMagick(file, dir.path()), 0, false), 0);
  }
}

// A code beyond the table, in a frame its data fill, reads as ImageMagick
// reads it.
TEST_F(GifTools, ACodeBeyondTheTableReadsAsImageMagickReadsIt) {
  const auto file = dir / "beyond.gif";
  iotest::WriteFileBytes(file, TwoFrames({2, 2, 0xCC, 0x01, 0}));
  const auto frames = dir / "b%d.pam";
  ASSERT_TRUE(iotest::Run("convert '" + file.string() + "' -coalesce -depth 8 PAM:'" + frames.string() + "'"));
  const iotest::Rgba want = iotest::ReadPam(dir / "b1.pam");
  Frame f;
  Compose(iotest::ReadFileBytes(file), f, 1);
  ASSERT_FALSE(f.aborted);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(f.bitmap), want, 0, false), 0);
}

TEST_F(GifTools, AnimationsComposeAsImageMagickCoalesces) {
  // Three 20 x 14 frames: a full gradient, then smaller frames with holes
  // that are transparent, drawn with each disposal in turn.
  const auto f0 = dir / "f0.png", f1 = dir / "f1.png", f2 = dir / "f2.png";
  ASSERT_TRUE(iotest::Run("convert -size 20x14 gradient:red-blue '" + f0.string() + "'"));
  ASSERT_TRUE(
      iotest::Run("convert -size 9x7 xc:lime -fill none -draw 'rectangle 2,2 5,4' -alpha set "
                  "-fill '#0000' -draw 'color 3,3 point' -page +4+3 '" +
                  f1.string() + "'"));
  ASSERT_TRUE(iotest::Run("convert -size 6x5 xc:yellow -page +10+6 '" + f2.string() + "'"));
  for (const char* dispose : {"None", "Background", "Previous"}) {
    SCOPED_TRACE(dispose);
    const auto anim = dir / (std::string(dispose) + ".gif");
    // Frame 0 keeps disposal None: restoring what came before the first
    // frame is the screen's transparent background here, ImageMagick's
    // opaque background colour.
    ASSERT_TRUE(iotest::Run("convert -delay 20 -dispose None '" + f0.string() + "' -dispose " + dispose + " '" +
                            f1.string() + "' '" + f2.string() + "' -set page 20x14 '" + anim.string() + "'"));
    const auto frames = dir / "c%d.pam";
    ASSERT_TRUE(iotest::Run("convert '" + anim.string() + "' -coalesce -depth 8 PAM:'" + frames.string() + "'"));
    for (int32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const iotest::Rgba want = iotest::ReadPam(dir / ("c" + std::to_string(i) + ".pam"));
      TIOParamsVals params;
      const iotest::Rgba got = LoadComposed(anim, i, nullptr, &params);
      EXPECT_EQ(params.GIF_DelayTime, 20);
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      int64_t differ = 0;
      for (int32_t y = 0; y < got.height; ++y)
        for (int32_t x = 0; x < got.width; ++x) {
          const uint8_t *a = got.At(x, y), *b = want.At(x, y);
          const uint8_t wantAlpha = want.hasAlpha ? b[3] : 255;
          if ((a[3] == 0) != (wantAlpha == 0) || (a[3] != 0 && !std::equal(a, a + 3, b))) ++differ;
        }
      EXPECT_EQ(differ, 0);
    }
  }
}

}  // namespace
