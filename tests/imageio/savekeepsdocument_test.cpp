// A save writes the picture as its format can take it and leaves the
// document's picture as it was: pixel format, pixels, palette and alpha
// channel, with every writer of the registry, a writer registered from
// outside, and the format options asked before the save.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/codecs/codec.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "platform/stream.h"

namespace {

// What a save must not change, row bytes without their padding.
struct Snapshot {
  TIEPixelFormat format = ieNoFormat;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> palette;
  std::vector<uint8_t> alpha;  // empty: no alpha channel
  bool operator==(const Snapshot&) const = default;
};

void AppendRows(TIEBitmap& b, std::vector<uint8_t>& out) {
  const size_t n = (size_t(b.Width) * size_t(b.BitCount) + 7) / 8;
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(b.GetScanline(y));
    out.insert(out.end(), row, row + n);
  }
}

Snapshot Take(TIEBitmap& b) {
  Snapshot s{b.PixelFormat, b.Width, b.Height, {}, {}, {}};
  AppendRows(b, s.rows);
  if (b.PixelFormat == ie8p)
    for (int32_t i = 0; i < 256; ++i) {
      TRGB c;
      b.GetPaletteEntry(i, c);
      s.palette.insert(s.palette.end(), {c.b, c.g, c.r});
    }
  if (b.HasAlphaChannel()) AppendRows(*b.AlphaChannel, s.alpha);
  return s;
}

struct Picture {
  const char* name;
  TIEPixelFormat format;
  bool alpha;
};

// Formats a writer takes as they are and formats it is handed converted,
// opaque and with see-through pixels (composed over white for a file that
// keeps no transparency).
const Picture kPictures[] = {
    {"16-bit gray", ieGray16, false},
    {"16-bit gray, see-through", ieGray16, true},
    {"48-bit colour, see-through", ieRGB48, true},
    {"CMYK, see-through", ieCMYK, true},
    {"palette", ie8p, false},
    {"palette, see-through", ie8p, true},
    {"1 bit, see-through", ie1g, true},
    {"24-bit colour, see-through", ie24RGB, true},
    {"float gray, see-through", ie32f, true},
    {"CIELab, see-through", ieCIELab, true},
};

struct Options {
  const char* name;
  std::function<void(TIOParamsVals&)> set;
};

const Options kOptions[] = {
    {"defaults", [](TIOParamsVals&) {}},
    // A picture read from a file of one 8-bit sample: the writers that
    // reduce colours to a palette or gray.
    {"one sample of 8 bits",
     [](TIOParamsVals& p) {
       p.SamplesPerPixel = 1;
       p.BitsPerSample = 8;
     }},
};

TEST(SaveKeepsDocument, EveryWriterLeavesTheDocumentsPictureAsItWas) {
  int writers = 0;
  for (const TIECodec* codec : CodecList()) {
    if (!codec->CanWrite()) continue;
    ++writers;
    for (const Options& options : kOptions)
      for (const Picture& p : kPictures) {
        SCOPED_TRACE(std::string(codec->Name) + ", " + options.name + ", " + p.name);
        auto picture = iotest::TestPicture(24, 20, p.format, 256, p.alpha);
        ASSERT_TRUE(picture);
        TViruzIvIO io;
        io.WorkBitmap->Assign(*picture);
        options.set(*io.Params);
        const Snapshot before = Take(*io.WorkBitmap);
        TMemoryStream out;
        io.SaveToStream(out, codec->FileType);
        EXPECT_TRUE(Take(*io.WorkBitmap) == before);
      }
  }
  EXPECT_GE(writers, 15);
}

// A writer registered from outside takes 24-bit colour or 1 bit: it gets
// a converted copy.
TIEPixelFormat seenByOutsideWriter = ieNoFormat;
void WriteOutside(TStream& s, TIEBitmap& b, TIOParamsVals&, TIOProgressRecord& progress) {
  seenByOutsideWriter = b.PixelFormat;
  const uint8_t v = b.GetPixelAsRGB(0, 0).r;
  WriteOrAbort(s, progress, &v, 1);
}

TEST(SaveKeepsDocument, AnOutsideWriterGetsAConvertedCopy) {
  TIEFileFormatInfo info;
  info.FileType = 1001;
  info.FullName = "Test format";
  info.Extensions = "TSTK";
  info.WriteFunction = &WriteOutside;
  RegisterFileFormat(info);
  TViruzIvIO io;
  io.WorkBitmap->Assign(*iotest::TestPicture(8, 6, ieGray16, 256, true));
  const Snapshot before = Take(*io.WorkBitmap);
  TMemoryStream out;
  io.SaveToStream(out, 1001);
  EXPECT_FALSE(io.Aborting) << io.AbortReason.Text();
  EXPECT_EQ(seenByOutsideWriter, ie24RGB);
  EXPECT_EQ(out.GetSize(), 1);
  EXPECT_TRUE(Take(*io.WorkBitmap) == before);
  UnregisterFileFormat(1001);
}

// The format options asked before a save judge the picture as it is and
// leave it so.
TEST(SaveKeepsDocument, TheFormatOptionsSeeThePictureAsItIs) {
  TViruzIvIO io;
  io.WorkBitmap->Assign(*iotest::TestPicture(8, 6, ieGray16, 256, false));
  const Snapshot before = Take(*io.WorkBitmap);
  TIEPixelFormat seen = ieNoFormat;
  const TIEPreviewsDialogHook kept = PreviewsDialogHook;
  PreviewsDialogHook = [&](TViruzIvIO& component, uint16_t) {
    seen = component.WorkBitmap->PixelFormat;
    return true;
  };
  EXPECT_TRUE(io.DoPreviews(iepTIFF));
  PreviewsDialogHook = kept;
  EXPECT_EQ(seen, ieGray16);
  EXPECT_TRUE(Take(*io.WorkBitmap) == before);
}

}  // namespace
