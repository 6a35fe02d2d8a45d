// Damaged files that readers mend as they read them (fax code words, runs
// past a BMP's edge, lossless JPEG data that do not fit their frame, PNM
// samples that are no number or exceed the maximum): the picture loads with
// the damaged warning, as the editor then says "opened only in part". Each
// fixture is a small valid file, loaded first without a fault, then
// damaged by one edit. The originals decode as the outside tools decode
// them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/iocodeccontext.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "dicomtest_util.h"
#include "iotest_util.h"
#include "support/testsupport.h"
#include "tiffstrip_util.h"

namespace {

using iotest::Bytes;

Bytes Saved(TIEBitmap& picture, TIOFileType type, const std::function<void(TIOParamsVals&)>& options) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&picture);
  options(*io.Params);
  TMemoryStream s;
  io.SaveToStream(s, type);
  EXPECT_FALSE(io.Aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- fax TIFF: a byte of codes made zeros ---

Bytes FaxTiff(uint8_t compression) {
  auto picture = iotest::TestPicture(40, 24, ie1g, 256, false);
  return Saved(*picture, ioTIFF, [&](TIOParamsVals& p) { p.TIFF_Compression = compression; });
}

Bytes ZeroInStrip(Bytes b) {
  std::map<int, uint32_t> tags;
  const iotest::TiffStrip strip = iotest::ReadTiffStrip(b, &tags);
  // A byte of codes from the middle on (G3's EOLs are padded with zero
  // bytes).
  size_t at = strip.strip.size() / 2;
  while (at < strip.strip.size() && strip.strip[at] == 0) ++at;
  EXPECT_LT(at, strip.strip.size());
  b[tags[273] + at] = 0;
  return b;
}

// --- run-length BMP: rows of one colour, each a single run and an end of
// line ---

Bytes RleBmp(int32_t bits) {
  TIEBitmap picture(16, 6, ie24RGB);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 16; ++x) picture.SetPixelRGB(x, y, TRGB{uint8_t(40 * y), uint8_t(255 - 40 * y), 90});
  return Saved(picture, ioBMP, [&](TIOParamsVals& p) {
    p.BitsPerSample = bits;
    p.SamplesPerPixel = 1;
    p.BMP_Compression = 1;
  });
}

// The first row's run reaches 200 pixels into a row of 16.
Bytes RunPastTheRow(Bytes b) {
  const uint32_t at = GetLe32(b.data() + 10);
  EXPECT_EQ(b[at], 16);
  b[at] = 200;
  return b;
}

// The first row's run and end of line become a delta 200 pixels right.
Bytes DeltaPastTheEdge(Bytes b) {
  const uint32_t at = GetLe32(b.data() + 10);
  EXPECT_EQ(b[at + 2], 0);
  EXPECT_EQ(b[at + 3], 0);
  const uint8_t delta[4] = {0, 2, 200, 0};
  std::copy(delta, delta + 4, b.begin() + at);
  return b;
}

// --- lossless JPEG DICOM ---

Bytes LosslessDicom(const std::vector<uint16_t>& values, int32_t restart) {
  dicomtest::TLosslessEncoder enc;
  enc.Width = 16;
  enc.Height = 8;
  enc.Restart = restart;
  const Bytes frame = enc.Encode(values);
  dicomtest::TNativeImage img;
  img.Width = 16;
  img.Height = 8;
  return dicomtest::NativeFile(img, "1.2.840.10008.1.2.4.70", &frame);
}

size_t Find(const Bytes& b, std::initializer_list<uint8_t> bytes) {
  return size_t(std::search(b.begin(), b.end(), bytes.begin(), bytes.end()) - b.begin());
}

// A ramp of 8-bit samples.
std::vector<uint16_t> Ramp() {
  std::vector<uint16_t> values(16 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = uint16_t((i * 7) % 256);
  return values;
}

// The first two samples are 128, the initial prediction, and so their
// codes the first byte of the scan: 00000 (category 0) twice, cut.
Bytes LosslessOfTwoPlainSamples() {
  std::vector<uint16_t> values = Ramp();
  values[0] = values[1] = 128;
  values[2] = 0;  // the full range, which dcmtk's rendering keeps as it is
  return LosslessDicom(values, 0);
}

// Code 10000 (category 16) moves both samples 32768 past 8 bits.
Bytes DifferenceBeyondThePrecision(Bytes b) {
  const size_t sos = Find(b, {0xFF, 0xDA});
  const size_t scan = sos + 2 + ((size_t(b[sos + 2]) << 8) | b[sos + 3]);
  EXPECT_EQ(b[scan], 0);
  b[scan] = 0x84;
  return b;
}

// Rows of the ramp, one restart interval each.
Bytes RestartedLossless() { return LosslessDicom(Ramp(), 16); }

// The first restart marker says RST3 where RST0 comes.
Bytes RestartOutOfOrder(Bytes b) {
  b[Find(b, {0xFF, 0xD0}) + 1] = 0xD3;
  return b;
}

// --- PNM ---

Bytes Replaced(Bytes b, const std::string& from, const std::string& to) {
  std::string s(b.begin(), b.end());
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos);
  s.replace(at, from.size(), to);
  return Text(s);
}

Bytes RawPgm() { return Text(std::string("P5 4 2 200\n") + std::string("\x00\x10\x40\x80\xC8\x20\x30\x60", 8)); }

struct DamagedCase {
  const char* name;
  TIOFileType type;
  std::function<Bytes()> original;
  std::function<Bytes(Bytes)> damage;
  const char* reason;  // DescribePartReason of the damaged load
  const char* tool;    // what decodes the original outside: convert, netpbm or dcmtk
  const char* extension;
};

const std::vector<DamagedCase>& Cases() {
  static const std::vector<DamagedCase> cases = {
      {"tiff_g4_bad_code_word", ioTIFF, [] { return FaxTiff(4); }, &ZeroInStrip,
       "it is damaged (has bad code words in its fax data)", "convert", "tif"},
      {"tiff_g3_bad_code_word", ioTIFF, [] { return FaxTiff(2); }, &ZeroInStrip,
       "it is damaged (has bad code words in its fax data)", "convert", "tif"},
      {"bmp_rle8_run_past_the_row", ioBMP, [] { return RleBmp(8); }, &RunPastTheRow,
       "it is damaged (has runs past the edge of its picture, which were left out)", "convert", "bmp"},
      {"bmp_rle4_delta_past_the_edge", ioBMP, [] { return RleBmp(4); }, &DeltaPastTheEdge,
       "it is damaged (has runs past the edge of its picture, which were left out)", "convert", "bmp"},
      {"dicom_lossless_sample_beyond_the_precision", ioDICOM, &LosslessOfTwoPlainSamples, &DifferenceBeyondThePrecision,
       "it is damaged (has damaged lossless JPEG data)", "dcmtk", "dcm"},
      {"dicom_lossless_restart_out_of_order", ioDICOM, &RestartedLossless, &RestartOutOfOrder,
       "it is damaged (has damaged lossless JPEG data)", "dcmtk", "dcm"},
      {"pbm_plain_junk", ioPXM, [] { return Text("P1 4 2\n0 1 1 0\n1 0 0 1\n"); },
       [](Bytes b) { return Replaced(b, "1 0 0 1", "1 0x0 1"); },
       "it is damaged (has samples that are no number or exceed its maximum sample value)", "netpbm", "pbm"},
      {"pgm_plain_sample_no_number", ioPXM, [] { return Text("P2 4 2 255\n0 64 128 255\n32 96 160 224\n"); },
       [](Bytes b) { return Replaced(b, "96", "x6"); },
       "it is damaged (has samples that are no number or exceed its maximum sample value)", "netpbm", "pgm"},
      {"ppm_plain_sample_over_the_maximum", ioPXM, [] { return Text("P3 2 1 255\n250 0 10 20 30 40\n"); },
       [](Bytes b) { return Replaced(b, "250", "850"); },
       "it is damaged (has samples that are no number or exceed its maximum sample value)", "netpbm", "ppm"},
      {"pgm_raw_sample_over_the_maximum", ioPXM, &RawPgm,
       [](Bytes b) {
         b.back() = 0xF0;
         return b;
       },
       "it is damaged (has samples that are no number or exceed its maximum sample value)", "netpbm", "pgm"},
  };
  return cases;
}

struct Loaded {
  bool aborting = false;
  TIEAbortKind kind = iearNone;
  std::string reason;
  TIEBitmap bitmap;
};

void Load(const Bytes& b, TIOFileType type, Loaded& out) {
  TViruzIvIO io;
  TIEMemStream s(b.data(), int64_t(b.size()));
  io.LoadFromStreamFormat(s, type);
  out.aborting = io.Aborting;
  out.kind = io.AbortReason.Kind();
  out.reason = DescribePartReason(io.AbortReason);
  out.bitmap.Assign(*io.WorkBitmap);
}

TEST(DamagedLoads, MendedPicturesLoadWithTheDamagedWarning) {
  for (const DamagedCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes original = c.original();
    Loaded whole;
    Load(original, c.type, whole);
    ASSERT_FALSE(whole.aborting);
    EXPECT_EQ(whole.kind, iearNone) << whole.reason;
    Loaded damaged;
    Load(c.damage(original), c.type, damaged);
    EXPECT_FALSE(damaged.aborting);
    EXPECT_EQ(damaged.reason, c.reason);
    // The picture is there, of the file's size.
    EXPECT_EQ(damaged.bitmap.Width, whole.bitmap.Width);
    EXPECT_EQ(damaged.bitmap.Height, whole.bitmap.Height);
  }
}

// The outside tool's 8-bit pixels of a file, as RGBA.
iotest::Rgba ToolPixels(const DamagedCase& c, const std::filesystem::path& file, const std::filesystem::path& dir) {
  const std::string tool = c.tool;
  if (tool == "convert") return iotest::DecodeWithImageMagick(file, dir);
  const auto pam = dir / (file.filename().string() + ".pam");
  if (tool == "netpbm" && !iotest::Run("pamdepth 255 '" + file.string() + "' | pamtopam > '" + pam.string() + "'"))
    return {};
  if (tool == "dcmtk") {
    const auto pgm = dir / (file.filename().string() + ".pgm");
    if (!iotest::Run("dcmj2pnm '" + file.string() + "' '" + pgm.string() + "'") ||
        !iotest::Run("pamtopam < '" + pgm.string() + "' > '" + pam.string() + "'"))
      return {};
  }
  return iotest::ReadPam(pam);
}

TEST(DamagedLoadsTools, OriginalsDecodeAsTheOutsideToolsDecodeThem) {
  IOTEST_REQUIRE_TOOL("convert");
  IOTEST_REQUIRE_TOOL("pamtopam");
  IOTEST_REQUIRE_TOOL("dcmj2pnm");
  const auto dir = std::filesystem::temp_directory_path() / "lf_damaged_originals";
  std::filesystem::create_directories(dir);
  for (const DamagedCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes original = c.original();
    const auto file = dir / (std::string(c.name) + "." + c.extension);
    iotest::WriteFileBytes(file, original);
    Loaded ours;
    Load(original, c.type, ours);
    const iotest::Rgba theirs = ToolPixels(c, file, dir);
    ASSERT_EQ(theirs.width, ours.bitmap.Width);
    ASSERT_EQ(theirs.height, ours.bitmap.Height);
    // netpbm rounds a scaled sample where we cut it short.
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(ours.bitmap), theirs, 1, false), 0);
  }
  std::filesystem::remove_all(dir);
}

// What the tools write is no damage: ImageMagick fills an odd row of a
// run-length BMP with a run into its padding, fax pages are a full width.
TEST(DamagedLoadsTools, ToolsFilesLoadWithoutAWarning) {
  IOTEST_REQUIRE_TOOL("convert");
  const auto dir = std::filesystem::temp_directory_path() / "lf_damaged_tools_files";
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    TIOFileType type;
    const char* options;
  } files[] = {{"odd.bmp", ioBMP, "-size 203x21 plasma:fractal -colors 200 -compress RLE BMP3:"},
               {"g4.tif", ioTIFF, "-size 1728x40 plasma:fractal -threshold 50% -compress Group4 TIFF:"},
               {"g3.tif", ioTIFF, "-size 1728x40 plasma:fractal -threshold 50% -compress Fax TIFF:"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto file = dir / f.name;
    ASSERT_TRUE(iotest::Run("convert -seed 3 " + std::string(f.options) + "'" + file.string() + "'"));
    Loaded ours;
    Load(iotest::ReadFileBytes(file), f.type, ours);
    ASSERT_FALSE(ours.aborting);
    EXPECT_EQ(ours.kind, iearNone) << ours.reason;
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(ours.bitmap), iotest::DecodeWithImageMagick(file, dir)), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
