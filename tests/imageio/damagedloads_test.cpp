// Damaged files whose picture a reader still reads: damage it mends as it
// reads (fax code words, runs past a BMP's edge, lossless JPEG data that do
// not fit their frame, PNM samples that are no number or exceed the
// maximum), and headers or indices that contradict the format while the
// pixels stand (plane counts, palettes the file or the pixels do not fit,
// colour maps a TGA's type does not have, icon entries of the wrong
// length). The picture loads with the damaged warning, as the editor then
// says "opened only in part". Each fixture is a small valid file, loaded
// first without a fault, then damaged by one edit. The originals decode as
// the outside tools decode them.

#include <gtest/gtest.h>
#include <zlib.h>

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

// --- BMP: a 40-byte header, the table given (its size the header's
// colours used), rows of 4-bit indices or 24-bit pixels ---

Bytes HandBmp(int32_t bits, const std::vector<TRGB>& table) {
  constexpr int32_t kWidth = 4, kHeight = 2;
  const int32_t rowLen = bits == 4 ? 4 : 12;
  const uint32_t pixelsAt = uint32_t(54 + 4 * table.size());
  Bytes b(pixelsAt, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLe32(b.data() + 2, pixelsAt + uint32_t(rowLen * kHeight));
  PutLe32(b.data() + 10, pixelsAt);
  PutLe32(b.data() + 14, 40);
  PutLe32(b.data() + 18, kWidth);
  PutLe32(b.data() + 22, kHeight);
  PutLe16(b.data() + 26, 1);
  PutLe16(b.data() + 28, uint16_t(bits));
  PutLe32(b.data() + 46, uint32_t(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    b[54 + 4 * i] = table[i].b;
    b[55 + 4 * i] = table[i].g;
    b[56 + 4 * i] = table[i].r;
  }
  // Indices 0 to 3, each row padded to 4 bytes; or colours.
  const uint8_t indices[kHeight][4] = {{0x01, 0x23, 0, 0}, {0x32, 0x10, 0, 0}};
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t i = 0; i < rowLen; ++i) b.push_back(bits == 4 ? indices[y][i] : uint8_t(40 * i + 20 * y));
  return b;
}

std::vector<TRGB> Colours(size_t n) {
  std::vector<TRGB> t;
  for (size_t i = 0; i < n; ++i) t.push_back(TRGB{uint8_t(60 * i), uint8_t(255 - 15 * i), 90});
  return t;
}

Bytes WithLe16(Bytes b, size_t at, uint16_t v) {
  PutLe16(b.data() + at, v);
  return b;
}
Bytes WithLe32(Bytes b, size_t at, uint32_t v) {
  PutLe32(b.data() + at, v);
  return b;
}

// --- PNG of palette indices, built here (the writer writes whole palettes) ---

void PngChunk(Bytes& b, const char* type, const Bytes& data) {
  const size_t at = b.size();
  b.resize(at + 4);
  PutBe32(b.data() + at, uint32_t(data.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  b.resize(b.size() + 4);
  PutBe32(b.data() + b.size() - 4, uint32_t(crc32(0, b.data() + at + 4, uInt(data.size() + 4))));
}

// A 4 x 2 palette PNG of `depth` bits: a palette of `colours` entries, the
// indices i % colours, the last one `last`.
Bytes PalettePng(int depth, uint8_t colours, uint8_t last) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr(13, 0);
  PutBe32(ihdr.data(), 4);
  PutBe32(ihdr.data() + 4, 2);
  ihdr[8] = uint8_t(depth);
  ihdr[9] = 3;
  PngChunk(b, "IHDR", ihdr);
  Bytes plte;
  for (const TRGB& c : Colours(colours)) plte.insert(plte.end(), {c.r, c.g, c.b});
  PngChunk(b, "PLTE", plte);
  Bytes raw;
  for (int y = 0; y < 2; ++y) {
    raw.push_back(0);  // no filter
    uint32_t bits = 0;
    int n = 0;
    for (int x = 0; x < 4; ++x) {
      const uint8_t index = y == 1 && x == 3 ? last : uint8_t((y * 4 + x) % colours);
      bits = (bits << depth) | index;
      n += depth;
      for (; n >= 8; n -= 8) raw.push_back(uint8_t(bits >> (n - 8)));
    }
    if (n > 0) raw.push_back(uint8_t(bits << (8 - n)));
  }
  Bytes z(compressBound(uLong(raw.size())));
  uLongf zSize = uLongf(z.size());
  EXPECT_EQ(compress(z.data(), &zSize, raw.data(), uLong(raw.size())), Z_OK);
  z.resize(zSize);
  PngChunk(b, "IDAT", z);
  PngChunk(b, "IEND", {});
  return b;
}

// --- TGA: an 18-byte header, a 24-bit colour map, the pixels ---

Bytes HandTga(uint8_t type, uint8_t depth, const Bytes& map, const Bytes& pixels) {
  Bytes b(18, 0);
  b[1] = map.empty() ? 0 : 1;
  b[2] = type;
  PutLe16(b.data() + 5, uint16_t(map.size() / 3));
  b[7] = map.empty() ? 0 : 24;
  PutLe16(b.data() + 12, 4);
  PutLe16(b.data() + 14, 2);
  b[16] = depth;
  b[17] = 0x20;  // top row first
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}
const Bytes kTgaMap = {0, 0, 255, 0, 255, 0, 255, 0, 0, 128, 128, 128};
Bytes MappedTga() { return HandTga(1, 8, kTgaMap, {0, 1, 2, 3, 3, 2, 1, 0}); }
// Gray and alpha bytes (8 bits of alpha in the descriptor). ImageMagick and
// netpbm read such words as 5-5-5 colour: no outside tool decodes it as
// the format's gray pictures are (the case names none).
Bytes GrayAlphaTga() {
  Bytes b = HandTga(3, 16, {}, {0, 255, 80, 255, 160, 200, 240, 255, 30, 255, 90, 255, 150, 255, 210, 255});
  b[17] |= 8;
  return b;
}

// The map taken out, its fields cleared.
Bytes WithoutItsMap(Bytes b) {
  b.erase(b.begin() + 18, b.begin() + 18 + std::ptrdiff_t(kTgaMap.size()));
  std::fill(b.begin() + 1, b.begin() + 2, 0);
  std::fill(b.begin() + 3, b.begin() + 8, 0);
  return b;
}
// A map of two entries put in.
Bytes WithAMap(Bytes b) {
  b[1] = 1;
  PutLe16(b.data() + 5, 2);
  b[7] = 24;
  b.insert(b.begin() + 18, kTgaMap.begin(), kTgaMap.begin() + 6);
  return b;
}

// --- ICO: our writer's, or a PNG in a directory of one entry ---

Bytes OurIcon() {
  auto picture = iotest::TestPicture(16, 16, ie24RGB, 256, false);
  return Saved(*picture, ioICO, [](TIOParamsVals&) {});
}
Bytes PngIcon() {
  auto picture = iotest::TestPicture(16, 16, ie24RGB, 256, false);
  const Bytes png = Saved(*picture, ioPNG, [](TIOParamsVals&) {});
  Bytes b = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  b.resize(22);
  PutLe32(b.data() + 14, uint32_t(png.size()));
  PutLe32(b.data() + 18, 22);
  b.insert(b.end(), png.begin(), png.end());
  return b;
}
// The directory entry's image length cut by `n` bytes.
Bytes EntryShortBy(Bytes b, uint32_t n) {
  PutLe32(b.data() + 14, GetLe32(b.data() + 14) - n);
  return b;
}

// --- 16-bit lossless JPEG DICOM: 12 bits stored, coded at full precision ---

// A ramp of 12-bit samples, the first two 0: the first is coded as
// category 16 (0 is 32768 from the initial prediction), the second as
// category 0, so that the scan starts 10000 00000. The last is 4095: the
// full range, which dcmtk's rendering maps as it is.
Bytes Lossless16Of12Bits() {
  std::vector<uint16_t> values(16 * 8);
  for (size_t i = 2; i < values.size(); ++i) values[i] = uint16_t((i * 331) % 4096);
  values.back() = 4095;
  dicomtest::TLosslessEncoder enc;
  enc.Width = 16;
  enc.Height = 8;
  enc.Precision = 16;
  const Bytes frame = enc.Encode(values);
  dicomtest::TNativeImage img;
  img.Width = 16;
  img.Height = 8;
  img.BitsAllocated = 16;
  img.BitsStored = 12;
  return dicomtest::NativeFile(img, "1.2.840.10008.1.2.4.70", &frame);
}

// The second code made category 16 too: the rest of the first row comes
// out 32768 higher, wrapped within the 16 bits of the frame's precision,
// and so beyond the 12 bits stored.
Bytes SecondSampleMoved(Bytes b) {
  const size_t sos = Find(b, {0xFF, 0xDA});
  const size_t scan = sos + 2 + ((size_t(b[sos + 2]) << 8) | b[sos + 3]);
  EXPECT_EQ(b[scan], 0x80);
  b[scan] = 0x84;
  return b;
}

struct DamagedCase {
  const char* name;
  TIOFileType type;
  std::function<Bytes()> original;
  std::function<Bytes(Bytes)> damage;
  const char* reason;  // DescribePartReason of the damaged load
  const char* tool;    // what decodes the original outside: convert, netpbm, dcmtk or none ("")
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
      // A sign is no part of a sample: not the 96 behind it.
      {"pgm_plain_negative_sample", ioPXM, [] { return Text("P2 4 2 255\n0 64 128 255\n32 96 160 224\n"); },
       [](Bytes b) { return Replaced(b, " 96", " -96"); },
       "it is damaged (has samples that are no number or exceed its maximum sample value)", "netpbm", "pgm"},
      // BMP headers the format does not allow; indices past a short table.
      {"bmp_two_colour_planes", ioBMP, [] { return HandBmp(4, Colours(4)); },
       [](Bytes b) { return WithLe16(b, 26, 2); }, "it is damaged (states 2 colour planes, where a bitmap has 1)",
       "convert", "bmp"},
      {"bmp_palette_more_than_its_indices_reach", ioBMP, [] { return HandBmp(4, Colours(16)); },
       [](Bytes b) { return WithLe32(b, 46, 20); },
       "it is damaged (states a palette of 20 colours, more than its 4-bit pixels index)", "convert", "bmp"},
      {"bmp_palette_past_the_file", ioBMP, [] { return HandBmp(24, {}); },
       [](Bytes b) { return WithLe32(b, 46, 1000); },
       "it is damaged (states a palette of 1000 colours, longer than the file)", "convert", "bmp"},
      {"bmp_index_past_its_palette", ioBMP, [] { return HandBmp(4, Colours(4)); },
       [](Bytes b) {
         b[GetLe32(b.data() + 10)] = 0x09;
         return b;
       },
       "it is damaged (has pixels whose colour index lies past its palette)", "convert", "bmp"},
      // PNG indices past a palette shorter than their range, at 8 bits and
      // at 2 (expanded by the reader).
      {"png_8_bit_index_past_its_palette", ioPNG, [] { return PalettePng(8, 4, 3); },
       [](Bytes) { return PalettePng(8, 4, 9); }, "it is damaged (has pixels whose colour index lies past its palette)",
       "convert", "png"},
      {"png_2_bit_index_past_its_palette", ioPNG, [] { return PalettePng(2, 3, 2); },
       [](Bytes) { return PalettePng(2, 3, 3); }, "it is damaged (has pixels whose colour index lies past its palette)",
       "convert", "png"},
      // TGA colour maps the image type has not, or that the indices leave.
      {"tga_mapped_without_its_map", ioTGA, &MappedTga, &WithoutItsMap, "it is damaged (has no colour map)", "convert",
       "tga"},
      {"tga_gray_and_alpha_with_a_map", ioTGA, &GrayAlphaTga, &WithAMap,
       "it is damaged (has a colour map, which its gray pixels do not index)", "", "tga"},
      {"tga_index_outside_its_map", ioTGA, &MappedTga,
       [](Bytes b) {
         b.back() = 9;
         return b;
       },
       "it is damaged (has pixels whose colour index lies outside its colour map)", "convert", "tga"},
      // An icon's image that runs past its directory entry.
      {"ico_entry_shorter_than_its_bitmap", ioICO, &OurIcon, [](Bytes b) { return EntryShortBy(b, 100); },
       "it is damaged (has an image of another length than its directory entry states)", "convert", "ico"},
      {"ico_entry_shorter_than_its_png", ioICO, &PngIcon, [](Bytes b) { return EntryShortBy(b, 12); },
       "it is damaged (has an image of another length than its directory entry states)", "convert", "ico"},
      // Damaged codes in a frame of the container's full precision: the
      // samples pass the 12 bits stored.
      {"dicom_lossless_16_bit_sample_beyond_bits_stored", ioDICOM, &Lossless16Of12Bits, &SecondSampleMoved,
       "it is damaged (has damaged lossless JPEG data)", "dcmtk", "dcm"},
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
    ASSERT_FALSE(whole.aborting) << whole.reason;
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
    if (!*c.tool) continue;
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
