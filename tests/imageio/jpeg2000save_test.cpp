// Pictures read from other formats and saved as JPEG 2000 through the IO
// component: soft alpha read by any reader becomes the opacity component,
// and a picture of few bits a pixel keeps its colours, whatever the bits
// of the file it came from counted.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "imageio/viruzivio.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

struct Source {
  const char* name;
  const char* extension;
  std::function<void(TIOParamsVals&)> options;  // of our writer of the source file
};

void OneIcon(TIOParamsVals& p) {
  p.ICO_Sizes = {};
  p.ICO_Sizes[0] = {32, 24};
  p.ICO_BitCount = {};
  p.ICO_BitCount[0] = 32;
}

const Source kSources[] = {
    {"TGA", "tga", [](TIOParamsVals&) {}},
    {"TIFF", "tif", [](TIOParamsVals&) {}},
    {"PNG", "png", [](TIOParamsVals&) {}},
    {"PSD", "psd", [](TIOParamsVals&) {}},
    {"ICO", "ico", OneIcon},
};

// A 32 x 24 gradient under an alpha ramp from 0 to 255.
std::unique_ptr<TIEBitmap> SoftPicture() {
  auto b = iotest::TestPicture(32, 24, ie24RGB, 256, false);
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x) b->SetAlphaPixel(x, y, uint8_t(std::min(255, x * 8 + y / 8)));
  return b;
}

// Loads `file` with a fresh component; the picture with its alpha.
iotest::Rgba Loaded(const fs::path& file) {
  TViruzIvIO io;
  io.LoadFromFile(file.string());
  EXPECT_FALSE(io.Aborting) << file << ": " << io.AbortReason.Text();
  return iotest::FromBitmap(*io.WorkBitmap);
}

bool SeeThrough(const iotest::Rgba& p) {
  for (size_t i = 3; i < p.px.size(); i += 4)
    if (p.px[i] < 255) return true;
  return false;
}

// Opens `file` and saves it as JPEG 2000 (file and code stream) in
// `scratch`; the picture as it was opened.
iotest::Rgba OpenedAndSavedAsJpeg2000(const fs::path& file, const fs::path& jp2, const fs::path& j2k) {
  TViruzIvIO io;
  io.LoadFromFile(file.string());
  EXPECT_FALSE(io.Aborting) << io.AbortReason.Text();
  const iotest::Rgba opened = iotest::FromBitmap(*io.WorkBitmap);
  for (const fs::path& out : {jp2, j2k}) {
    io.SaveToFile(out.string());
    EXPECT_FALSE(io.Aborting) << out << ": " << io.AbortReason.Text();
  }
  return opened;
}

TEST(Jpeg2000Save, SoftAlphaFromEveryReaderIsKept) {
  lftest::ScratchDir scratch;
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    const fs::path source = scratch / (std::string("soft.") + s.extension);
    TViruzIvIO writer;
    writer.WorkBitmap->Assign(*SoftPicture());
    s.options(*writer.Params);
    writer.SaveToFile(source.string());
    ASSERT_FALSE(writer.Aborting) << writer.AbortReason.Text();

    const iotest::Rgba opened = OpenedAndSavedAsJpeg2000(source, scratch / "soft.jp2", scratch / "soft.j2k");
    ASSERT_TRUE(SeeThrough(opened));
    const iotest::Rgba back = Loaded(scratch / "soft.jp2");
    EXPECT_TRUE(back.hasAlpha);
    EXPECT_EQ(iotest::CountDifferent(back, opened), 0);
    // A bare code stream names no opacity: its fourth component is read as
    // no colour (the OpenJPEG tools take it for alpha, further below).
    EXPECT_EQ(iotest::CountDifferent(Loaded(scratch / "soft.j2k"), opened, 0, false), 0);
  }
}

// A picture as a reader of a file of one sample of `bits` bits leaves it:
// its colours in 24 bits, the file's bits in the parameters.
struct FewBits {
  const char* name;
  int32_t bits;
  std::vector<TRGB> colours;  // blue, green, red
};

std::vector<FewBits> FewBitsCases() {
  std::vector<TRGB> sixteen;
  for (int i = 0; i < 15; ++i) sixteen.push_back(TRGB{uint8_t(i * 13), uint8_t(255 - i * 7), uint8_t(i * 29 % 256)});
  sixteen.push_back(TRGB{0, 128, 255});  // orange: came back (255, 119, 0)
  std::vector<TRGB> grays;
  for (int i = 0; i < 16; ++i) grays.push_back(TRGB{uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17)});
  return {
      {"4-bit palette", 4, sixteen},
      {"2-bit palette", 2, {{10, 200, 90}, {250, 128, 3}, {77, 77, 200}, {255, 255, 255}}},
      {"1-bit palette", 1, {{40, 90, 160}, {230, 220, 10}}},
      {"4-bit gray", 4, grays},
  };
}

std::unique_ptr<TIEBitmap> PictureOf(const std::vector<TRGB>& colours) {
  auto b = std::make_unique<TIEBitmap>(24, 8, ie24RGB);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 24; ++x) b->SetPixelRGB(x, y, colours[size_t(x + y) % colours.size()]);
  return b;
}

TEST(Jpeg2000Save, PicturesOfFewBitsKeepTheirColours) {
  lftest::ScratchDir scratch;
  for (const FewBits& c : FewBitsCases()) {
    SCOPED_TRACE(c.name);
    auto picture = PictureOf(c.colours);
    TViruzIvIO io;
    io.WorkBitmap->Assign(*picture);
    io.Params->SamplesPerPixel = 1;
    io.Params->BitsPerSample = c.bits;
    const fs::path file = scratch / "few.jp2";
    io.SaveToFile(file.string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    EXPECT_EQ(iotest::CountDifferent(Loaded(file), iotest::FromBitmap(*picture)), 0);
  }
}

// The same, with the source files made by ImageMagick and the JPEG 2000
// files read by the OpenJPEG tools.
class Jpeg2000SaveTools : public ::testing::Test {
 protected:
  lftest::ScratchDir scratch;
  fs::path Path(const std::string& name) const { return scratch / name; }
  // The file's component count, as opj_dump gives it.
  int Components(const fs::path& file) const {
    const std::string dump = iotest::Output("opj_dump -i '" + file.string() + "'");
    const size_t at = dump.find("numcomps=");
    return at == std::string::npos ? -1 : std::atoi(dump.c_str() + at + 9);
  }
  iotest::Rgba Decompressed(const fs::path& file) const {
    const fs::path png = Path(file.filename().string() + ".png");
    EXPECT_TRUE(iotest::Run("opj_decompress -i '" + file.string() + "' -o '" + png.string() + "'"));
    return iotest::DecodeWithImageMagick(png, scratch.path());
  }
};

TEST_F(Jpeg2000SaveTools, SoftAlphaFromTheirFilesIsKept) {
  IOTEST_REQUIRE_TOOL("convert");
  IOTEST_REQUIRE_TOOL("opj_decompress");
  IOTEST_REQUIRE_TOOL("opj_dump");
  iotest::WritePam(Path("soft.pam"), iotest::FromBitmap(*SoftPicture()));
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    const fs::path source = Path(std::string("soft.") + s.extension);
    ASSERT_TRUE(iotest::Run("convert '" + Path("soft.pam").string() + "' '" + source.string() + "'"));
    const iotest::Rgba opened = OpenedAndSavedAsJpeg2000(source, Path("soft.jp2"), Path("soft.j2k"));
    ASSERT_TRUE(SeeThrough(opened));
    for (const char* out : {"soft.jp2", "soft.j2k"}) {
      SCOPED_TRACE(out);
      EXPECT_EQ(Components(Path(out)), 4);
      EXPECT_EQ(iotest::CountDifferent(Decompressed(Path(out)), opened), 0);
      EXPECT_EQ(iotest::CountDifferent(Loaded(Path(out)), opened, 0, std::string(out) == "soft.jp2"), 0);
    }
  }
}

// 4-bit palette files of netpbm, PNG and BMP.
TEST_F(Jpeg2000SaveTools, FourBitPaletteFilesKeepTheirColours) {
  IOTEST_REQUIRE_TOOL("pnmtopng");
  IOTEST_REQUIRE_TOOL("ppmtobmp");
  IOTEST_REQUIRE_TOOL("convert");
  IOTEST_REQUIRE_TOOL("opj_decompress");
  const iotest::Rgba want = iotest::FromBitmap(*PictureOf(FewBitsCases()[0].colours));
  iotest::WritePam(Path("few.pam"), want);
  ASSERT_TRUE(iotest::Run("convert '" + Path("few.pam").string() + "' -alpha off '" + Path("few.ppm").string() + "'"));
  for (const auto& [file, tool] : {std::pair{"few.png", "pnmtopng"}, std::pair{"few.bmp", "ppmtobmp -bpp=4"}}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(iotest::Run(std::string(tool) + " '" + Path("few.ppm").string() + "' > '" + Path(file).string() + "'"));
    TViruzIvIO io;
    io.LoadFromFile(Path(file).string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    ASSERT_EQ(io.Params->BitsPerSample, 4);
    ASSERT_EQ(iotest::CountDifferent(iotest::FromBitmap(*io.WorkBitmap), want), 0);
    io.SaveToFile(Path("few.jp2").string());
    ASSERT_FALSE(io.Aborting) << io.AbortReason.Text();
    EXPECT_EQ(iotest::CountDifferent(Decompressed(Path("few.jp2")), want), 0);
    EXPECT_EQ(iotest::CountDifferent(Loaded(Path("few.jp2")), want), 0);
  }
}

}  // namespace
