// The DICOM reader: native pixel data of each sample layout with its
// masking, rescale, window, stretch and inversion; the data-set forms
// (bare, implicit, big-endian, deflated) and the encapsulated codings
// against dcmtk, which writes them and decodes them for comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "imageio/codecs/dicom/dicomfilt.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "tests/imageio/dicomtest_util.h"

namespace {

using dicomtest::Bytes;
using dicomtest::TNativeImage;

struct Read {
  bool aborted = false;
  TIEPixelFormat format = ieNoFormat;
  int32_t width = 0, height = 0, count = 0;
  std::vector<uint16_t> values;  // samples, as bytes widened for 8-bit formats (B, G, R order for colour)
  std::shared_ptr<TIOParamsVals> params = std::make_shared<TIOParamsVals>();
};

Read ReadBytes(const Bytes& file, int32_t index = 0) {
  Read r;
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIEBitmap bmp;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  r.params->ImageIndex = index;
  ReadDicom(s, &bmp, *r.params, progress, false);
  r.aborted = aborting;
  r.format = bmp.PixelFormat;
  r.width = bmp.Width;
  r.height = bmp.Height;
  r.count = r.params->ImageCount;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(bmp.GetScanline(y));
    if (bmp.PixelFormat == ieGray16) {
      for (int32_t x = 0; x < bmp.Width; ++x) r.values.push_back(reinterpret_cast<const uint16_t*>(row)[x]);
    } else {
      const int32_t n = bmp.Width * (bmp.PixelFormat == ie24RGB ? 3 : 1);
      r.values.insert(r.values.end(), row, row + n);
    }
  }
  return r;
}

// Offset of an element's tag (explicit VR little endian) in a file.
size_t Find(const Bytes& file, uint16_t group, uint16_t element) {
  const Bytes tag = {uint8_t(group), uint8_t(group >> 8), uint8_t(element), uint8_t(element >> 8)};
  return size_t(std::search(file.begin(), file.end(), tag.begin(), tag.end()) - file.begin());
}

TNativeImage Gray(int32_t w, int32_t h, int32_t allocated, int32_t stored, std::vector<uint16_t> values) {
  TNativeImage img;
  img.Width = w;
  img.Height = h;
  img.BitsAllocated = allocated;
  img.BitsStored = stored;
  img.Values = std::move(values);
  return img;
}

TEST(DicomNative, EightBitSamplesScaleFromBitsStored) {
  auto img = Gray(4, 1, 8, 6, {0, 1, 63, 0xC0 | 5});  // the top bits are not part of the value
  Read r = ReadBytes(dicomtest::NativeFile(img));
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.format, ie8g);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0, 4, 252, 20}));
  img.Photometric = "MONOCHROME1";
  EXPECT_EQ(ReadBytes(dicomtest::NativeFile(img)).values, (std::vector<uint16_t>{255, 251, 3, 235}));
}

// 16-bit samples hold 12 bits: overlay bits above are dropped, the sample
// size follows Bits Allocated, and the values stretch to 0..65535.
TEST(DicomNative, SixteenBitSamplesMaskedAndStretched) {
  auto img = Gray(4, 1, 16, 12, {0, 0x8000 | 4095, 1365, 0xF000 | 2730});
  Read r = ReadBytes(dicomtest::NativeFile(img));
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.format, ieGray16);
  EXPECT_EQ(r.params->BitsPerSample, 12);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{0, 65535, 21845, 43690}));
  img.Photometric = "MONOCHROME1 ";
  EXPECT_EQ(ReadBytes(dicomtest::NativeFile(img)).values, (std::vector<uint16_t>{65535, 0, 43690, 21845}));
}

TEST(DicomNative, SignedSamplesSignExtendedBeforeRescaleAndWindow) {
  // 12-bit two's complement: -1000, 1000, 0, -1024 (with overlay bits).
  auto img = Gray(4, 1, 16, 12, {uint16_t((-1000) & 0xFFF), 1000, 0x4000, uint16_t(0x8000 | ((-1024) & 0xFFF))});
  img.PixelRepresentation = 1;
  Read r = ReadBytes(dicomtest::NativeFile(img));
  EXPECT_EQ(r.values, (std::vector<uint16_t>{777, 65535, 33156, 0}));
  // CT: intercept -1024, window 40/400: below -160 black, above 240 white.
  img.Rescale = "-1024\\1";
  img.Window = "40\\400";
  img.Values = {0, 4095, 1024 + 40, 1024 - 500};
  img.PixelRepresentation = 0;
  r = ReadBytes(dicomtest::NativeFile(img));
  ASSERT_EQ(r.values.size(), 4u);
  EXPECT_EQ(r.values[0], 0);
  EXPECT_EQ(r.values[1], 65535);
  EXPECT_NEAR(r.values[2], 32768, 200);
  EXPECT_EQ(r.values[3], 0);
}

TEST(DicomNative, DegenerateWindowsAndFlatPictures) {
  // Width 1 is a threshold at the centre.
  auto img = Gray(4, 1, 16, 16, {10, 99, 100, 1000});
  img.Window = "100\\1";
  EXPECT_EQ(ReadBytes(dicomtest::NativeFile(img)).values, (std::vector<uint16_t>{0, 0, 65535, 65535}));
  // Every sample equal: nothing to stretch.
  img = Gray(3, 1, 16, 16, {700, 700, 700});
  Read r = ReadBytes(dicomtest::NativeFile(img));
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{700, 700, 700}));
}

TEST(DicomNative, ColourAndFrames) {
  TNativeImage img;
  img.Width = 2;
  img.Height = 1;
  img.Samples = 3;
  img.Photometric = "RGB";
  img.Values = {1, 2, 3, 4, 5, 6};
  Read r = ReadBytes(dicomtest::NativeFile(img));
  EXPECT_EQ(r.format, ie24RGB);
  EXPECT_EQ(r.values, (std::vector<uint16_t>{3, 2, 1, 6, 5, 4}));
  // Native frames follow each other; the index picks one, clamped.
  img = Gray(2, 2, 16, 16, {});
  img.Frames = 3;
  for (uint16_t f = 0; f < 3; ++f) img.Values.insert(img.Values.end(), {f, uint16_t(f + 10), uint16_t(f + 20), 5});
  const Bytes file = dicomtest::NativeFile(img);
  EXPECT_EQ(ReadBytes(file, 1).values, ReadBytes(dicomtest::NativeFile(Gray(2, 2, 16, 16, {1, 11, 21, 5}))).values);
  Read last = ReadBytes(file, 7);
  EXPECT_EQ(last.params->ImageIndex, 2);
  EXPECT_EQ(last.count, 3);
  EXPECT_EQ(last.values, ReadBytes(dicomtest::NativeFile(Gray(2, 2, 16, 16, {2, 12, 22, 5}))).values);
  TIEMemStream s(file.data(), int64_t(file.size()));
  s.Seek(5, soBeginning);
  s.Seek(0, soBeginning);
  EXPECT_EQ(DicomImageCount(s), 3);
  EXPECT_EQ(s.Position(), 0);
}

TEST(DicomDataSet, BareDataSetTagsAndFrameCount) {
  auto img = Gray(3, 2, 8, 8, {1, 2, 3, 4, 5, 6});
  const Bytes file = dicomtest::NativeFile(img);
  const Read full = ReadBytes(file);
  // Without preamble, "DICM" and meta group: the same picture.
  const Bytes bare(file.begin() + long(Find(file, 8, 0x16)), file.end());
  const Read r = ReadBytes(bare);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.values, full.values);
  // Every element before the pixel data, in file order.
  const TIEDICOMTags& tags = full.params->DICOM_Tags;
  bool rows = false;
  for (int32_t i = 0; i < tags.GetCount(); ++i) {
    const TIEDICOMTag& t = tags.GetTag(i);
    EXPECT_NE(t.Group, 0x7FE0);
    if (t.Group == 0x28 && t.Element == 0x10) {
      rows = true;
      EXPECT_EQ(std::string(t.VR, 2), "US");
      EXPECT_EQ(t.Length, 2);
      EXPECT_EQ(t.Data[0], 2);
    }
  }
  EXPECT_TRUE(rows);
  // A Number of Frames that is no integer counts as one frame.
  img.Frames = 2;
  Bytes odd = dicomtest::NativeFile(img);
  const size_t frames = Find(odd, 0x28, 8);
  ASSERT_EQ(odd[frames + 8], '2');
  odd[frames + 8] = '.';
  EXPECT_EQ(ReadBytes(odd).count, 1);
}

// A sequence of undefined length: its items and elements are entries of
// their own, in file order, and the walk goes on after it.
TEST(DicomDataSet, SequencesOfUndefinedLength) {
  const Bytes plain = dicomtest::NativeFile(Gray(2, 1, 8, 8, {7, 9}));
  Bytes seq;
  auto tag = [&](uint16_t g, uint16_t e) {
    dicomtest::Put16(seq, g);
    dicomtest::Put16(seq, e);
  };
  tag(0x0008, 0x1140);  // Referenced Image Sequence
  seq.insert(seq.end(), {'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  tag(0xFFFE, 0xE000);
  dicomtest::Put32(seq, 0xFFFFFFFF);
  dicomtest::Element(seq, 0x0008, 0x1150, "UI", dicomtest::Text("1.2.3"));
  tag(0xFFFE, 0xE00D);
  dicomtest::Put32(seq, 0);
  tag(0xFFFE, 0xE0DD);
  dicomtest::Put32(seq, 0);
  Bytes file = plain;
  file.insert(file.begin() + long(Find(file, 0x28, 2)), seq.begin(), seq.end());
  const Read r = ReadBytes(file);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.values, ReadBytes(plain).values);
  const TIEDICOMTags& tags = r.params->DICOM_Tags;
  int32_t at = 0;
  while (at < tags.GetCount() && tags.GetTag(at).Element != 0x1140) ++at;
  ASSERT_LT(at + 4, tags.GetCount());
  EXPECT_EQ(std::string(tags.GetTag(at).VR, 2), "SQ");
  EXPECT_EQ(tags.GetTag(at + 1).Element, 0xE000);
  EXPECT_EQ(tags.GetTag(at + 2).Element, 0x1150);
  EXPECT_EQ(tags.GetTag(at + 2).Length, 6);
  EXPECT_EQ(tags.GetTag(at + 3).Element, 0xE00D);
  EXPECT_EQ(tags.GetTag(at + 4).Element, 0xE0DD);
}

TEST(DicomDataSet, DamagedFilesFail) {
  auto img = Gray(4, 4, 16, 16, std::vector<uint16_t>(16, 3));
  const Bytes good = dicomtest::NativeFile(img);
  // A value length far beyond the file.
  Bytes huge = good;
  const size_t rowsAt = Find(huge, 0x28, 0x10);
  huge[rowsAt + 4] = 'U';
  huge[rowsAt + 5] = 'N';
  huge.insert(huge.begin() + long(rowsAt + 8), {0xF0, 0xFF, 0xFF, 0x7F});
  EXPECT_TRUE(ReadBytes(huge).aborted);
  // Pixel data cut short keeps the rows there are.
  Bytes cut(good.begin(), good.end() - 12);
  const Read r = ReadBytes(cut);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.height, 4);
  // No pixel data: no picture.
  Bytes none(good.begin(), good.end() - 32 - 12);
  EXPECT_TRUE(ReadBytes(none).aborted);
}

TEST(DicomDataSet, LoadsThroughTheIOComponent) {
  const Bytes file = dicomtest::NativeFile(Gray(3, 2, 8, 8, {1, 2, 3, 4, 5, 6}));
  TViruzIvIO io;
  TIEMemStream s(file.data(), int64_t(file.size()));
  io.LoadFromStreamDICOM(s);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioDICOM);
  EXPECT_EQ(io.WorkBitmap->Width, 3);
  TIEMemStream again(file.data(), int64_t(file.size()));
  io.LoadFromStream(again);
  EXPECT_EQ(io.Params->FileType, ioDICOM);
}

// --- against dcmtk ---

struct ToolCase {
  const char* name;
  TNativeImage image;
  const char* encoder;  // command writing out.dcm from in.dcm
  int tolerance;        // lossy codings
};

TNativeImage Picture(int32_t bits, int32_t samples, int32_t frames, bool isSigned, const char* photometric) {
  TNativeImage img;
  img.Width = 33;
  img.Height = 21;
  img.Frames = frames;
  img.Samples = samples;
  img.BitsAllocated = bits <= 8 ? 8 : 16;
  img.BitsStored = bits;
  img.PixelRepresentation = isSigned;
  img.Photometric = photometric;
  const size_t n = size_t(img.Width) * size_t(img.Height) * size_t(samples) * size_t(frames);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = uint32_t(i % size_t(img.Width)), y = uint32_t(i / size_t(img.Width));
    img.Values.push_back(uint16_t((x * 40503u + y * 977u + (i * 7919u) % 13u) & ((1u << bits) - 1)));
  }
  if (isSigned) {
    img.Rescale = "-1024\\1";
    img.Window = "40\\400";
  }
  return img;
}

std::vector<ToolCase> ToolCases() {
  const TNativeImage g8 = Picture(8, 1, 1, false, "MONOCHROME2");
  const TNativeImage ct = Picture(12, 1, 1, true, "MONOCHROME2");
  const TNativeImage m1 = Picture(12, 1, 1, false, "MONOCHROME1");
  const TNativeImage g16 = Picture(16, 1, 1, false, "MONOCHROME2");
  const TNativeImage rgb = Picture(8, 3, 1, false, "RGB");
  const TNativeImage mf = Picture(16, 1, 3, false, "MONOCHROME2");
  return {
      {"rle_8", g8, "dcmcrle", 0},
      {"rle_ct", ct, "dcmcrle", 0},
      {"rle_rgb", rgb, "dcmcrle", 0},
      {"rle_frames", mf, "dcmcrle", 0},
      {"lossless_8", g8, "dcmcjpeg +e1", 0},
      {"lossless_ct", ct, "dcmcjpeg +e1", 0},
      {"lossless_m1_sv5", m1, "dcmcjpeg +el +sv 5", 0},
      {"lossless_16_sv7", g16, "dcmcjpeg +el +sv 7", 0},
      {"lossless_rgb_sv4", rgb, "dcmcjpeg +el +sv 4", 0},
      {"lossless_frames", mf, "dcmcjpeg +e1", 0},
      {"lossless_frames_split_no_table", mf, "dcmcjpeg +e1 +fs 1 -ot", 0},
      {"baseline_8", g8, "dcmcjpeg +eb", 2},
      {"baseline_rgb", rgb, "dcmcjpeg +eb +cr", 3},
      {"implicit", ct, "dcmconv +ti", 0},
      {"big_endian", ct, "dcmconv +tb", 0},
      {"deflated", g16, "dcmconv +td", 0},
  };
}

class DicomToolsCodings : public ::testing::TestWithParam<ToolCase> {};

// Our decoding of dcmtk's encoding equals our decoding of dcmtk's own
// decoding (dcmdjpeg, dcmdrle, dcmconv back to explicit little endian),
// frame by frame; lossless codings equal the original native file.
TEST_P(DicomToolsCodings, DecodeLikeDcmtk) {
  IOTEST_REQUIRE_TOOL("dcmcjpeg");
  const ToolCase& c = GetParam();
  const auto dir = std::filesystem::temp_directory_path() / ("lf_dicom_" + std::string(c.name));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.dcm", out = dir / "out.dcm", back = dir / "back.dcm";
  const Bytes original = dicomtest::NativeFile(c.image);
  iotest::WriteFileBytes(in, original);
  ASSERT_TRUE(iotest::Run(std::string(c.encoder) + " '" + in.string() + "' '" + out.string() + "'"));
  const std::string decoder = std::string(c.encoder).rfind("dcmcrle", 0) == 0   ? "dcmdrle"
                              : std::string(c.encoder).rfind("dcmconv", 0) == 0 ? "dcmconv +te"
                                                                                 : "dcmdjpeg";
  ASSERT_TRUE(iotest::Run(decoder + " '" + out.string() + "' '" + back.string() + "'"));
  const Bytes encoded = iotest::ReadFileBytes(out), decoded = iotest::ReadFileBytes(back);
  for (int32_t frame = 0; frame < c.image.Frames; ++frame) {
    SCOPED_TRACE(frame);
    const Read ours = ReadBytes(encoded, frame);
    const Read theirs = ReadBytes(decoded, frame);
    ASSERT_FALSE(ours.aborted);
    ASSERT_FALSE(theirs.aborted);
    EXPECT_EQ(ours.count, c.image.Frames);
    ASSERT_EQ(ours.format, theirs.format);
    ASSERT_EQ(ours.values.size(), theirs.values.size());
    int worst = 0;
    for (size_t i = 0; i < ours.values.size(); ++i) worst = std::max(worst, std::abs(ours.values[i] - theirs.values[i]));
    EXPECT_LE(worst, c.tolerance);
    if (c.tolerance == 0) { EXPECT_EQ(ours.values, ReadBytes(original, frame).values); }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Dcmtk, DicomToolsCodings, ::testing::ValuesIn(ToolCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// dcm2pnm as the independent reader of native files: stored 8-bit
// values, and 16-bit pictures under a min-max window (our stretch without
// a window), MONOCHROME1 included.
std::vector<int> ReadAsciiPgm(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string magic;
  int w = 0, h = 0, max = 0;
  f >> magic >> w >> h >> max;
  std::vector<int> v(size_t(w) * size_t(h));
  for (int& x : v) f >> x;
  return v;
}

TEST(DicomTools, NativeLikeDcm2pnm) {
  IOTEST_REQUIRE_TOOL("dcm2pnm");
  const auto dir = std::filesystem::temp_directory_path() / "lf_dicom_dcm2pnm";
  std::filesystem::create_directories(dir);
  struct Case {
    TNativeImage image;
    const char* options;
  } cases[] = {{Picture(8, 1, 1, false, "MONOCHROME2"), "+opb"},
               {Picture(16, 1, 1, false, "MONOCHROME2"), "+Wm +opw"},
               {Picture(12, 1, 1, false, "MONOCHROME1"), "+Wm +opw"}};
  for (const Case& c : cases) {
    iotest::WriteFileBytes(dir / "in.dcm", dicomtest::NativeFile(c.image));
    ASSERT_TRUE(iotest::Run("dcm2pnm " + std::string(c.options) + " '" + (dir / "in.dcm").string() + "' '" +
                            (dir / "out.pgm").string() + "'"));
    const std::vector<int> theirs = ReadAsciiPgm(dir / "out.pgm");
    const Read ours = ReadBytes(dicomtest::NativeFile(c.image));
    ASSERT_EQ(ours.values.size(), theirs.size());
    int worst = 0;
    for (size_t i = 0; i < theirs.size(); ++i) worst = std::max(worst, std::abs(int(ours.values[i]) - theirs[i]));
    EXPECT_LE(worst, 1) << c.options;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
