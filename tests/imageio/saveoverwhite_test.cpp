// A picture with see-through pixels saved to each format: a format that
// keeps transparency keeps it as the writer's rules say, and any other
// gets the picture composed over white, as the view shows it, rather than
// the colours under the alpha. Opaque pictures are written as they are.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "imageio/codecs/codec.h"
#include "imageio/iocodeccontext.h"
#include "imageio/viruzivio.h"
#include "iotest_util.h"
#include "pagerender_util.h"
#include "platform/stream.h"
#include "shadowpicture_util.h"
#include "support/testsupport.h"

namespace {

struct SaveCase {
  const char* name;
  const char* extension;
  TIOFileType type;
  std::function<void(TIOParamsVals&)> options;
  bool keepsAlpha;
  int tolerance;       // of the colours read back (lossy coding)
  bool colour = true;  // the file holds colour (not gray or palette-reduced gray)
};

void Defaults(TIOParamsVals&) {}

void OneSampleOf8Bits(TIOParamsVals& p) {
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 8;
}

// One icon of the picture's size at `bits` bits.
void OneIcon(TIOParamsVals& p, int32_t bits) {
  p.ICO_Sizes = {};
  p.ICO_Sizes[0] = {24, 20};
  p.ICO_BitCount = {};
  p.ICO_BitCount[0] = bits;
}

std::vector<SaveCase> Cases() {
  return {
      // Transparency kept as the writer's rules say.
      {"PNG", "png", ioPNG, Defaults, true, 0},
      {"TIFF uncompressed", "tif", ioTIFF, Defaults, true, 0},
      {"TIFF LZW", "tif", ioTIFF, [](TIOParamsVals& p) { p.TIFF_Compression = 5; }, true, 0},
      {"TGA", "tga", ioTGA, Defaults, true, 0},
      {"BMP with alpha", "bmp", ioBMP, [](TIOParamsVals& p) { p.BMP_UseAlpha = true; }, true, 0},
      {"JPEG 2000", "jp2", ioJP2, Defaults, true, 0},
      {"GIF", "gif", ioGIF, Defaults, true, 0},
      {"PSD", "psd", ioPSD, Defaults, true, 0},
      {"ICO 32 bits", "ico", ioICO, [](TIOParamsVals& p) { OneIcon(p, 32); }, true, 0},
      // No transparency in the file: composed over white.
      {"JPEG", "jpg", ioJPEG, [](TIOParamsVals& p) { p.JPEG_Quality = 95; }, false, 6},
      {"BMP", "bmp", ioBMP, Defaults, false, 0},
      {"BMP 8 bits", "bmp", ioBMP, OneSampleOf8Bits, false, 0},
      {"PNM", "ppm", ioPXM, Defaults, false, 0},
      {"PCX", "pcx", ioPCX, Defaults, false, 0},
      {"TIFF JPEG", "tif", ioTIFF,
       [](TIOParamsVals& p) {
         p.TIFF_Compression = 7;
         p.TIFF_JPEGQuality = 95;
       },
       false, 6},
      {"TIFF CMYK", "tif", ioTIFF, [](TIOParamsVals& p) { p.TIFF_PhotometInterpret = 5; }, false, 1},
      {"TIFF gray", "tif", ioTIFF, OneSampleOf8Bits, false, 1, false},
      {"TGA 8 bits", "tga", ioTGA, OneSampleOf8Bits, false, 0},
      {"ICO 24 bits", "ico", ioICO, [](TIOParamsVals& p) { OneIcon(p, 24); }, false, 0},
      {"JPEG 2000 gray", "jp2", ioJP2, [](TIOParamsVals& p) { p.J2000_ColorSpace = 0; }, false, 1, false},
  };
}

// Gray level of a pixel read back.
int Level(const uint8_t* p) { return (p[0] + p[1] + p[2]) / 3; }

// Saves the shadow picture as the case asks: the document's picture is
// left as it was.
std::filesystem::path SavedShadow(const SaveCase& c, const lftest::ScratchDir& scratch) {
  TViruzIvIO io;
  io.WorkBitmap->Assign(*iotest::ShadowPicture(24, 20));
  c.options(*io.Params);
  const auto file = scratch / (std::string(c.name) + "." + c.extension);
  io.SaveToFile(file.string());
  EXPECT_FALSE(io.Aborting) << io.AbortReason.Text();
  EXPECT_EQ(io.WorkBitmap->GetAlphaPixel(1, 1), iotest::kShadowAlpha);
  EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(1, 1), TRGB{});
  return file;
}

TEST(SaveOverWhite, EachFormatKeepsTheTransparencyOrShowsItOverWhite) {
  lftest::ScratchDir scratch;
  for (const SaveCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto file = SavedShadow(c, scratch);

    TViruzIvIO back;
    c.options(*back.Params);  // BMP_UseAlpha reads the fourth bytes too
    back.LoadFromFile(file.string());
    ASSERT_FALSE(back.Aborting) << back.AbortReason.Text();
    const iotest::Rgba got = iotest::FromBitmap(*back.WorkBitmap);
    ASSERT_EQ(got.width, 24);
    const uint8_t* shadow = got.At(1, 1);
    const uint8_t* inside = got.At(12, 10);
    if (c.keepsAlpha) {
      EXPECT_LT(shadow[3], 255);
      if (c.type != ioGIF) {
        EXPECT_EQ(Level(shadow), 0);  // the colour under the alpha, as it was
      }
    } else {
      EXPECT_EQ(shadow[3], 255);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(shadow[i], iotest::kShadowOverWhite, c.tolerance) << i;
      EXPECT_EQ(got.At(23, 19)[3], 255);
      EXPECT_NEAR(Level(got.At(23, 19)), iotest::kShadowOverWhite, c.tolerance);
    }
    EXPECT_EQ(inside[3], 255);
    if (c.colour) {
      EXPECT_NEAR(inside[0], iotest::kShadowedColour.r, c.tolerance + 1);
      EXPECT_NEAR(inside[2], iotest::kShadowedColour.b, c.tolerance + 1);
    }
  }
}

// The bytes the codec's writer gives for the picture as it stands, called
// without the IO component.
std::vector<uint8_t> WrittenByTheCodec(const SaveCase& c, TIEBitmap& picture) {
  TViruzIvIO reference;  // for the parameters a component starts with
  reference.WorkBitmap->Assign(picture);
  c.options(*reference.Params);
  TIOCodecContext context;
  context.WorkBitmap = reference.WorkBitmap;
  context.Params = reference.Params.get();
  context.SavingToStream = true;
  TMemoryStream out;
  std::atomic<bool> aborting = false;
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  FindCodec(c.type)->Write(context, out, progress);
  EXPECT_FALSE(aborting);
  return out.Bytes();
}

// Opaque pictures, with an alpha channel of 255 or none, and pictures in
// formats that keep their transparency reach the writer as they are: the
// file is the writer's own, byte for byte.
TEST(SaveOverWhite, OpaquePicturesAndKeptTransparencyAreWrittenAsTheyAre) {
  auto opaque = iotest::Gradient(24, 20);
  TIEBitmap opaqueWithAlpha;
  opaqueWithAlpha.Assign(*opaque);
  opaqueWithAlpha.GetAlphaChannel()->Fill(255);
  auto shadow = iotest::ShadowPicture(24, 20);
  for (const SaveCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<TIEBitmap*> pictures = {opaque.get(), &opaqueWithAlpha};
    if (c.keepsAlpha) pictures.push_back(shadow.get());
    for (TIEBitmap* picture : pictures) {
      TViruzIvIO io;
      io.WorkBitmap->Assign(*picture);
      c.options(*io.Params);
      TMemoryStream saved;
      io.SaveToStream(saved, c.type);
      ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
      EXPECT_EQ(saved.Bytes(), WrittenByTheCodec(c, *picture));
    }
  }
}

// A picture of 16 bits a sample or of ink with see-through pixels, saved
// where the file keeps its pixel format but no transparency (TIFF keeps
// alpha beside 24-bit colour only), is composed over white in its own
// format: a wide sample keeps its precision, ink stays ink.
TEST(SaveOverWhite, OtherFormatsAreComposedInTheirOwnFormat) {
  lftest::ScratchDir scratch;
  constexpr uint16_t kBlackOverWhite16 = 65535 - 65536 * iotest::kShadowAlpha / 256;
  for (const TIEPixelFormat format : {ieGray16, ieRGB48, ieCMYK}) {
    SCOPED_TRACE(int(format));
    auto picture = iotest::ShadowPicture(24, 20, format);
    ASSERT_TRUE(picture);
    // Opaque values that 8 bits a sample cannot hold, or ink.
    if (format == ieGray16) picture->SetPixelGray16(12, 10, 12345);
    if (format == ieRGB48) picture->SetPixelRGB48(12, 10, TIERGB48Words{12345, 54321, 999});
    if (format == ieCMYK) picture->SetPixelCMYK(12, 10, TCMYK{10, 20, 30, 40});
    TViruzIvIO io;
    io.WorkBitmap->Assign(*picture);
    const auto file = scratch / "wide.tif";
    io.SaveToFile(file.string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();

    TViruzIvIO back;
    back.Params->IsNativePixelFormat = true;
    back.LoadFromFile(file.string());
    ASSERT_FALSE(back.Aborting) << back.AbortReason.Text();
    TIEBitmap& got = *back.WorkBitmap;
    ASSERT_EQ(got.PixelFormat, format);
    EXPECT_FALSE(got.HasAlphaChannel());
    const TRGB shadow = got.GetPixelAsRGB(1, 1);
    EXPECT_NEAR(shadow.r, iotest::kShadowOverWhite, 1);
    EXPECT_NEAR(shadow.b, iotest::kShadowOverWhite, 1);
    if (format == ieGray16) {
      EXPECT_EQ(got.GetPixelGray16(1, 1), kBlackOverWhite16);
      EXPECT_EQ(got.GetPixelGray16(12, 10), 12345);
    }
    if (format == ieRGB48) {
      EXPECT_EQ(got.GetPixelRGB48(1, 1)[0], kBlackOverWhite16);
      EXPECT_EQ(got.GetPixelRGB48(12, 10), (TIERGB48Words{12345, 54321, 999}));
    }
    if (format == ieCMYK) {
      EXPECT_EQ(got.GetPixelCMYK(12, 10), (TCMYK{10, 20, 30, 40}));
    }
  }
}

// The files that keep no transparency, read by ImageMagick: the soft
// shadow over white, no black band.
TEST(SaveOverWhiteTools, OtherDecodersSeeTheShadowOverWhite) {
  IOTEST_REQUIRE_TOOL("convert");
  lftest::ScratchDir scratch;
  std::filesystem::path ppm;
  for (const SaveCase& c : Cases()) {
    // ImageMagick hands CMYK out as four samples, the last taken for alpha.
    if (c.keepsAlpha || std::string(c.name) == "TIFF CMYK") continue;
    SCOPED_TRACE(c.name);
    const auto file = SavedShadow(c, scratch);
    if (c.type == ioPXM) ppm = file;
    const iotest::Rgba got = iotest::DecodeWithImageMagick(file, scratch.path());
    ASSERT_EQ(got.width, 24);
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{22, 18}}) {
      const uint8_t* p = got.At(x, y);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], iotest::kShadowOverWhite, c.tolerance) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
  }
  // netpbm reads the PNM file alike.
  IOTEST_REQUIRE_TOOL("pamtopam");
  const auto pam = scratch / "shadow.pam";
  ASSERT_TRUE(iotest::Run("pamtopam < '" + ppm.string() + "' > '" + pam.string() + "'"));
  const iotest::Rgba got = iotest::ReadPam(pam);
  ASSERT_EQ(got.width, 24);
  EXPECT_EQ(Level(got.At(1, 1)), iotest::kShadowOverWhite);
  EXPECT_EQ(got.At(12, 10)[0], iotest::kShadowedColour.r);
}

// A page saved as PDF or PostScript, on paper the picture's width, shows
// the picture at its top-left corner one pixel per point: the shadow is
// light gray there for Poppler and Ghostscript.
TEST(SaveOverWhiteTools, PagesShowTheShadowOverWhite) {
  IOTEST_REQUIRE_TOOL("pdftoppm");
  IOTEST_REQUIRE_TOOL("gs");
  lftest::ScratchDir scratch;
  const int32_t w = 24, h = 20, paperH = 40;
  for (const bool pdf : {true, false}) {
    SCOPED_TRACE(pdf ? "PDF" : "PostScript");
    TViruzIvIO io;
    io.WorkBitmap->Assign(*iotest::ShadowPicture(w, h));
    io.Params->PDF_PaperWidth = io.Params->PS_PaperWidth = w;
    io.Params->PDF_PaperHeight = io.Params->PS_PaperHeight = paperH;
    const auto file = scratch / (pdf ? "page.pdf" : "page.ps");
    io.SaveToFile(file.string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    const iotest::Rgba page = pdf ? iotest::RenderWithPoppler(file) : iotest::RenderWithGhostscript(file, w, paperH);
    ASSERT_EQ(page.width, w);
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{22, 18}}) {
      const uint8_t* p = page.At(x, y);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], iotest::kShadowOverWhite, 2) << x << "," << y;
    }
    EXPECT_NEAR(page.At(12, 10)[0], iotest::kShadowedColour.r, 2);
    EXPECT_EQ(page.At(12, 30)[0], 255);  // the paper below
  }
}

}  // namespace
