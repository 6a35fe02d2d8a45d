// The DICOM reader: native pixel data of each sample layout with its
// masking, rescale, window, stretch and inversion; the data-set forms
// (bare, implicit, big-endian, deflated) and the encapsulated codings
// against dcmtk, which writes them and decodes them for comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "imageio/codecs/dicom/dicomfilt.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "tests/imageio/dicomtest_util.h"

namespace {

using dicomtest::Bytes;
using dicomtest::TNativeImage;

struct Read {
  bool aborted = false;
  TIEAbortKind kind = iearNone;  // why it aborted
  std::string text;
  TIEPixelFormat format = ieNoFormat;
  int32_t width = 0, height = 0, count = 0;
  std::vector<uint16_t> values;  // samples, as bytes widened for 8-bit formats (B, G, R order for ie24RGB)
  std::shared_ptr<TIOParamsVals> params = std::make_shared<TIOParamsVals>();
};

Read ReadBytes(const Bytes& file, int32_t index = 0) {
  Read r;
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIEBitmap bmp;
  iotest::TestProgress progress;
  r.params->ImageIndex = index;
  ReadDicom(s, &bmp, *r.params, progress, false);
  r.aborted = progress.aborting;
  r.kind = progress.reason.Kind();
  r.text = progress.reason.Text();
  r.format = bmp.PixelFormat;
  r.width = bmp.Width;
  r.height = bmp.Height;
  r.count = r.params->ImageCount;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(bmp.GetScanline(y));
    if (bmp.PixelFormat == ieGray16 || bmp.PixelFormat == ieRGB48) {
      const int32_t n = bmp.Width * (bmp.PixelFormat == ieRGB48 ? 3 : 1);
      for (int32_t x = 0; x < n; ++x) r.values.push_back(reinterpret_cast<const uint16_t*>(row)[x]);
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

std::vector<int> ReadAsciiPgm(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string magic;
  int w = 0, h = 0, max = 0;
  f >> magic >> w >> h >> max;
  std::vector<int> v(size_t(w) * size_t(h) * (magic == "P3" ? 3 : 1));
  for (int& x : v) f >> x;
  return v;
}

// dcm2pnm's 8-bit rendering of a file (ASCII PGM or PPM samples, red,
// green, blue for colour).
std::vector<int> Dcm2pnm(const Bytes& file, const std::string& options = "") {
  const auto dir = std::filesystem::temp_directory_path() / "lf_dicom_render";
  std::filesystem::create_directories(dir);
  iotest::WriteFileBytes(dir / "in.dcm", file);
  if (!iotest::Run("dcm2pnm +opb " + options + " '" + (dir / "in.dcm").string() + "' '" + (dir / "out.pnm").string() +
                   "'"))
    return {};
  std::vector<int> v = ReadAsciiPgm(dir / "out.pnm");
  std::filesystem::remove_all(dir);
  return v;
}

// Our colour pixels (B, G, R bytes or R, G, B words) as R, G, B bytes.
std::vector<int> Rgb8(const Read& r) {
  std::vector<int> v;
  for (size_t i = 0; i + 2 < r.values.size(); i += 3) {
    if (r.format == ieRGB48) {
      for (size_t k = 0; k < 3; ++k) v.push_back(r.values[i + k] >> 8);
    } else {
      v.insert(v.end(), {r.values[i + 2], r.values[i + 1], r.values[i]});
    }
  }
  return v;
}

int Worst(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size() || a.empty()) return 1 << 20;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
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

TEST(DicomNative, FewPixelsToneAsATableWould) {
  // A picture with at least as many pixels as values between its smallest
  // and largest sample goes through a table; one with fewer works each
  // pixel out. The same sample gets the same tone either way.
  struct Case {
    int32_t stored;
    bool isSigned;
    const char* rescale;
    const char* window;
    const char* photometric;
  } cases[] = {{16, false, "", "", "MONOCHROME2"},
               {12, true, "-1024\\1", "40\\400", "MONOCHROME2"},
               {16, false, "0\\2", "300\\100", "MONOCHROME1"}};
  for (const Case& c : cases) {
    const auto sample = [&](int32_t v) { return uint16_t(v & ((1 << c.stored) - 1)); };
    std::vector<uint16_t> every;  // -40 .. 215: 256 values, 256 pixels
    for (int32_t v = -40; v < 216; ++v) every.push_back(sample(c.isSigned ? v : v + 100));
    std::vector<uint16_t> some;  // the first, the last and every 9th: 30 pixels
    for (size_t i = 0; i < every.size(); i += 9) some.push_back(every[i]);
    some.push_back(every.back());
    for (std::vector<uint16_t>* values : {&every, &some}) {
      auto img = Gray(int32_t(values->size()), 1, 16, c.stored, *values);
      img.PixelRepresentation = c.isSigned;
      img.Rescale = c.rescale;
      img.Window = c.window;
      img.Photometric = c.photometric;
      *values = ReadBytes(dicomtest::NativeFile(img)).values;
    }
    ASSERT_EQ(every.size(), 256u);
    ASSERT_EQ(some.size(), 30u);
    for (size_t i = 0; i + 1 < some.size(); ++i) EXPECT_EQ(some[i], every[i * 9]) << c.photometric << " " << i;
    EXPECT_EQ(some.back(), every.back());
  }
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
  EXPECT_EQ(DicomImageCount(s, nullptr), 3);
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
  // A value length far beyond the file: the file ends inside the value.
  Bytes huge = good;
  const size_t rowsAt = Find(huge, 0x28, 0x10);
  huge[rowsAt + 4] = 'U';
  huge[rowsAt + 5] = 'N';
  huge.insert(huge.begin() + long(rowsAt + 8), {0xF0, 0xFF, 0xFF, 0x7F});
  const Read h = ReadBytes(huge);
  EXPECT_TRUE(h.aborted);
  EXPECT_EQ(int(h.kind), int(iearTruncated));
  // Cut inside an element's header or its value: an incomplete file.
  for (const size_t cut : {rowsAt + 3, rowsAt + 9, Find(good, 0x28, 0x100) + 9}) {
    SCOPED_TRACE(cut);
    const Read c = ReadBytes(Bytes(good.begin(), good.begin() + long(cut)));
    EXPECT_TRUE(c.aborted);
    EXPECT_EQ(int(c.kind), int(iearTruncated));
  }
  // Pixel data cut short keeps the rows there are.
  Bytes cut(good.begin(), good.end() - 12);
  const Read r = ReadBytes(cut);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(int(r.kind), int(iearTruncated));
  EXPECT_EQ(r.height, 4);
  // No pixel data: no picture.
  Bytes none(good.begin(), good.end() - 32 - 12);
  const Read n = ReadBytes(none);
  EXPECT_TRUE(n.aborted);
  EXPECT_EQ(int(n.kind), int(iearDamaged));
  EXPECT_EQ(n.text, "has no pixel data");
}

// Native pixel data that end before the frame: a file that ends inside
// its pixel data element is incomplete; a whole element too short for
// Rows and Columns contradicts them. Either way the rows there are stay.
TEST(DicomDataSet, ShortPixelDataIsIncompleteOnlyWhenTheFileEndsInsideIt) {
  auto image = [](int32_t samples, int32_t frames) {
    TNativeImage img = Gray(4, 4, 8, 8, std::vector<uint16_t>(size_t(16 * samples * frames), 200));
    img.Samples = samples;
    img.Frames = frames;
    if (samples == 3) img.Photometric = "RGB";
    return img;
  };
  struct Case {
    const char* name;
    TNativeImage img;
    bool planar;
    size_t held;  // bytes of pixel data in the file
    int32_t index;
    bool rowsKept;
  } cases[] = {
      {"gray, half the rows", image(1, 1), false, 8, 0, true},
      {"gray, into the third row", image(1, 1), false, 10, 0, true},
      {"the second of two frames missing", image(1, 2), false, 16, 1, false},
      {"colour by plane, without blue", image(3, 1), true, 32, 0, false},
  };
  for (const Case& c : cases) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", the file cut" : ", the element whole"));
      TNativeImage img = c.img;
      if (!cut) img.Values.resize(c.held);
      Bytes file = dicomtest::NativeFile(img);
      if (cut) file.resize(file.size() - (c.img.Values.size() - c.held));
      if (c.planar) file[Find(file, 0x28, 6) + 8] = 1;
      const Read r = ReadBytes(file, c.index);
      EXPECT_TRUE(r.aborted);
      EXPECT_EQ(r.kind, cut ? iearTruncated : iearDamaged);
      EXPECT_EQ(r.text, cut ? "" : "has too little pixel data for its Rows and Columns");
      if (c.rowsKept) {
        ASSERT_EQ(r.values.size(), 16u);
        EXPECT_EQ(r.values[0], 200);
        EXPECT_EQ(r.values[c.held - 1], 200);
        EXPECT_EQ(r.values[c.held], 0);
      }
    }
  }
}

// A file cut inside its pixel data keeps the pixels it holds, stretched
// by their own smallest and largest sample; the pixels it never reached
// are black, also when the bitmap held a picture of that size before.
TEST(DicomDataSet, ACutFileIsWindowedFromThePixelsItHolds) {
  std::vector<uint16_t> values(16, 60000);
  for (uint16_t i = 0; i < 10; ++i) values[i] = uint16_t(1000 + 100 * i);
  const Bytes good = dicomtest::NativeFile(Gray(4, 4, 16, 16, values));
  const Bytes cut(good.begin(), good.end() - 12);  // 10 of the 16 pixels
  const Read r = ReadBytes(cut);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(int(r.kind), int(iearTruncated));
  ASSERT_EQ(r.values.size(), 16u);
  EXPECT_EQ(r.values[0], 0);
  EXPECT_EQ(r.values[9], 65535);
  EXPECT_EQ(std::vector<uint16_t>(r.values.begin() + 10, r.values.end()), std::vector<uint16_t>(6, 0));
  // Through the IO component, into the bitmap of the whole picture.
  TViruzIvIO io;
  TIEMemStream whole(good.data(), int64_t(good.size()));
  io.LoadFromStreamFormat(whole, ioDICOM);
  ASSERT_FALSE(io.Aborting);
  TIEMemStream part(cut.data(), int64_t(cut.size()));
  io.LoadFromStreamFormat(part, ioDICOM);
  EXPECT_TRUE(io.Aborting);
  ASSERT_EQ(io.WorkBitmap->PixelFormat, ieGray16);
  std::vector<uint16_t> again;
  for (int32_t y = 0; y < 4; ++y) {
    const auto* row = static_cast<const uint16_t*>(io.WorkBitmap->GetScanline(y));
    again.insert(again.end(), row, row + 4);
  }
  EXPECT_EQ(again, r.values);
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

// Elements put in front of the pixel data element.
Bytes WithElements(Bytes file, const Bytes& elements) {
  file.insert(file.begin() + long(Find(file, 0x7FE0, 0x10)), elements.begin(), elements.end());
  return file;
}

void Tag(Bytes& b, uint16_t group, uint16_t element, uint32_t length) {
  dicomtest::Put16(b, group);
  dicomtest::Put16(b, element);
  dicomtest::Put32(b, length);
}

// --- the deflated data set ---

// The header of the deflated syntax and the start of a native pixel data
// element of `pixelBytes`.
Bytes DeflatedPixelHead(const TNativeImage& img, uint32_t pixelBytes) {
  Bytes head = dicomtest::DataSetHead(img, dicomtest::kDeflatedSyntax);
  dicomtest::Put16(head, 0x7FE0);
  dicomtest::Put16(head, 0x10);
  head.insert(head.end(), {'O', 'B', 0, 0});
  dicomtest::Put32(head, pixelBytes);
  return head;
}

// The two shapes of a deflated bomb, each inflating to `inflated` bytes:
// a data set of zeros, and the zero pixel data of a picture 16384 wide and
// `rows` high.
struct DeflatedBomb {
  const char* name;
  Bytes file;
};
std::vector<DeflatedBomb> DeflatedBombs(int64_t inflated, int32_t rows) {
  return {{"zeros",
           dicomtest::DeflatedFile(dicomtest::DataSetHead(Gray(2, 2, 8, 8, {}), dicomtest::kDeflatedSyntax), inflated)},
          {"pixel data of a large picture",
           dicomtest::DeflatedFile(DeflatedPixelHead(Gray(16384, rows, 8, 8, {}), uint32_t(inflated)), inflated)}};
}

// A small file whose data set inflates to far more than the load may
// commit (zeros, or the pixel data of a large picture) is refused as too
// large through the load's budget, having held no more than the budget.
// A real data set of many pieces under the same budget reads as its plain
// form, on either side of every piece's edge.
TEST(DicomDeflated, ABombIsRefusedThroughTheBudget) {
  TNativeImage img = Gray(1100, 1000, 16, 16, {});
  for (int32_t i = 0; i < 1100 * 1000; ++i) img.Values.push_back(uint16_t(i * 2654435761u >> 16));
  const Bytes plain = dicomtest::NativeFile(img);
  ASSERT_GT(plain.size(), 2u << 20);
  {
    iotest::TestProgress p;
    TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, 12 << 20}, &p));
    const Read got = ReadBytes(dicomtest::DeflatedFile(dicomtest::NativeFile(img, dicomtest::kDeflatedSyntax)));
    ASSERT_FALSE(got.aborted) << got.text;
    const Read want = ReadBytes(plain);
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.params->DICOM_Tags.GetCount(), want.params->DICOM_Tags.GetCount());
  }
  for (const DeflatedBomb& c : DeflatedBombs(int64_t(128) << 20, 8192)) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.file.size(), 1u << 20);
    iotest::TestProgress p;
    // Under the 16 MB a data set may inflate to whatever its ratio.
    TIEResourceScope scope(std::make_shared<TIEResourceBudget>(TIEResourceLimits{0, 12 << 20}, &p));
    TIEMemStream s(c.file.data(), int64_t(c.file.size()));
    TIEBitmap bmp;
    TIOParamsVals params;
    iotest::ExpectHeapPeakBelow(48 << 20, [&] { ReadDicom(s, &bmp, params, p, false); });
    EXPECT_TRUE(p.aborting);
    EXPECT_EQ(int(p.reason.Kind()), int(iearTooLarge));
    EXPECT_NE(p.reason.Text().find("MaxMemoryMB"), std::string::npos) << p.reason.Text();
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

// Past 16 MB a deflated data set may inflate to at most 128 times its
// bytes, whatever the budget allows: a small file of zeros, or of the
// zero pixel data of a large picture, is refused as damaged having held
// little more than that allowance.
TEST(DicomDeflated, DataSetsPastTheirRatioAreRefusedAsDamaged) {
  std::vector<DeflatedBomb> cases = DeflatedBombs(int64_t(160) << 20, 10240);
  // Found by the fuzz target: 46 KB of millions of empty elements, a walk
  // of seconds under the sanitizers.
  cases.push_back({"the fuzz target's empty elements",
                   iotest::ReadFileBytes(lftest::FixturePath("bounds/dicom-deflated-zeros-fuzz.dcm"))});
  for (const DeflatedBomb& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.file.size(), 1u << 20);
    ASSERT_GT(c.file.size(), 1000u);
    iotest::TestProgress p;
    TIEMemStream s(c.file.data(), int64_t(c.file.size()));
    TIEBitmap bmp;
    TIOParamsVals params;
    iotest::ExpectHeapPeakBelow(int64_t(80) << 20, [&] { ReadDicom(s, &bmp, params, p, false); });
    EXPECT_TRUE(p.aborting);
    EXPECT_EQ(int(p.reason.Kind()), int(iearDamaged));
    EXPECT_EQ(p.reason.Text(), "has a deflated data set that inflates to more than 128 times its size");
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

// An abort raised while the file is read stops the load before its data
// set is inflated, and an owner that raises it from the progress report
// (as the thumbnail maker does) is heard after the first piece; one raised
// in the middle of a data set of millions of elements stops the walk
// within a few thousand of them.
TEST(DicomDeflated, CancelStopsTheInflateAndTheWalk) {
  const Bytes file = dicomtest::DeflatedFile(DeflatedPixelHead(Gray(8192, 8192, 8, 8, {}), 64 << 20), 64 << 20);
  for (const bool fromReport : {false, true}) {
    SCOPED_TRACE(fromReport);
    iotest::TestProgress p;
    iotest::CountingStream s(file, fromReport ? -1 : int64_t(file.size()), &p.aborting);
    if (fromReport) p.fOnProgress = [&](void*, int32_t) { p.aborting = true; };
    TIEBitmap bmp;
    TIOParamsVals params;
    iotest::ExpectHeapPeakBelow(4 << 20, [&] { ReadDicom(s, &bmp, params, p, false); });
    EXPECT_TRUE(p.aborting);
    EXPECT_TRUE(bmp.IsEmpty());
  }
  TIEBitmap bmp;

  Bytes many = dicomtest::DataSetHead(Gray(2, 2, 8, 8, {}), "1.2.840.10008.1.2.1");
  many.resize(many.size() + (24 << 20), 0);  // three million empty elements
  iotest::TestProgress q;
  iotest::CountingStream t(many, 1 << 20, &q.aborting);
  TIOParamsVals manyParams;
  ReadDicom(t, &bmp, manyParams, q, false);
  EXPECT_TRUE(q.aborting);
  EXPECT_LT(t.read, t.readAtMark + (1 << 20));
}

// A count of frames reads the data set only up to Number of Frames: of a
// file whose attributes come before 12 MB of empty elements it reads (and
// inflates) a piece, not the whole. Empty elements in front of the
// attributes (an order no writer keeps) are walked to the count, and the
// owner's stop, raised as the walk begins, ends it with 0.
TEST(DicomDeflated, TheFrameCountReadsUpToNumberOfFramesAndStopsWhenAsked) {
  TNativeImage img = Gray(2, 2, 8, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  img.Frames = 2;
  const Bytes plain = dicomtest::NativeFile(img);
  const Bytes pixels(plain.begin() + long(Find(plain, 0x7FE0, 0x10)), plain.end());
  const Bytes head = dicomtest::DataSetHead(img, dicomtest::kDeflatedSyntax);
  const Bytes inFront(head.begin(), head.begin() + long(Find(head, 0x28, 2)));
  Bytes attributes(head.begin() + long(inFront.size()), head.end());
  attributes.insert(attributes.end(), pixels.begin(), pixels.end());
  constexpr int64_t kEmpty = int64_t(12) << 20;
  const Bytes after = dicomtest::DeflatedFile(head, kEmpty, pixels);
  const Bytes before = dicomtest::DeflatedFile(inFront, kEmpty, attributes);
  Bytes plainAfter(plain.begin(), plain.end() - long(pixels.size()));
  plainAfter.resize(plainAfter.size() + size_t(kEmpty), 0);
  plainAfter.insert(plainAfter.end(), pixels.begin(), pixels.end());

  auto count = [](const Bytes& file, int64_t stopAt, int64_t& read) {
    std::atomic<bool> stop{false};
    iotest::CountingStream s(file, stopAt, &stop);
    int32_t frames = -1;
    iotest::ExpectHeapPeakBelow(int64_t(6) << 20, [&] { frames = DicomImageCount(s, &stop); });
    EXPECT_EQ(s.Position(), 0);
    read = s.read;
    return frames;
  };
  int64_t read = 0;
  EXPECT_EQ(count(after, -1, read), 2);
  EXPECT_EQ(count(plainAfter, -1, read), 2);
  EXPECT_LT(read, 1 << 16);
  // Stopped once the file is read, as the inflate begins.
  EXPECT_EQ(count(before, int64_t(before.size()), read), 0);
  std::atomic<bool> never{false};
  TIEMemStream s(before.data(), int64_t(before.size()));
  EXPECT_EQ(DicomImageCount(s, &never), 2);
}

// Within its ratio a deflated data set may hold 16 empty elements for
// each byte of the file, and walking tens of millions takes seconds. Past
// the few million any data set may hold, the elements walked are weighed
// against the file's bytes: 1 MB that does not deflate, then empty
// elements in front of the attributes, which the load and the count of
// frames both walk. 5 million of them load and count; 8 million are
// refused as damaged by the load, and counted as no frames.
TEST(DicomDeflated, ElementsPastWhatTheFilesBytesJustifyAreRefused) {
  TNativeImage img = Gray(2, 2, 8, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  img.Frames = 2;
  const Bytes plain = dicomtest::NativeFile(img);
  const Bytes head = dicomtest::DataSetHead(img, dicomtest::kDeflatedSyntax);
  Bytes inFront(head.begin(), head.begin() + long(Find(head, 0x28, 2)));
  Bytes noise(1 << 20);
  uint32_t x = 2463534242u;
  for (uint8_t& b : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  dicomtest::Element(inFront, 9, 0x1010, "OB", noise);
  Bytes rest(head.begin() + long(Find(head, 0x28, 2)), head.end());
  rest.insert(rest.end(), plain.begin() + long(Find(plain, 0x7FE0, 0x10)), plain.end());
  struct Case {
    int64_t elements;
    bool loads;
  };
  for (const Case c : {Case{5 << 20, true}, Case{8 << 20, false}}) {
    SCOPED_TRACE(c.elements);
    const Bytes file = dicomtest::DeflatedFile(inFront, c.elements * 8, rest);
    ASSERT_LT(file.size(), size_t(1) << 21);
    const Read r = ReadBytes(file);
    EXPECT_EQ(r.aborted, !c.loads) << r.text;
    if (c.loads) {
      EXPECT_EQ(r.values, ReadBytes(plain).values);
    } else {
      EXPECT_EQ(int(r.kind), int(iearDamaged));
      EXPECT_EQ(r.text, "has a deflated data set of far more elements than its data can justify");
    }
    TIEMemStream s(file.data(), int64_t(file.size()));
    EXPECT_EQ(DicomImageCount(s, nullptr), c.loads ? 2 : 0);
  }
}

// Elements cost the list about five times their bytes, and inflated bytes
// are cheap: past a million, elements still count for the picture but are
// not listed, and the picture loads with a warning.
TEST(DicomDeflated, ElementsPastTheListLimitAreReadButNotListed) {
  const TNativeImage img = Gray(2, 2, 8, 8, {1, 2, 3, 4});
  const Bytes plain = dicomtest::NativeFile(img);
  const Bytes head = dicomtest::DataSetHead(img, dicomtest::kDeflatedSyntax);
  const Bytes pixels(plain.begin() + long(Find(plain, 0x7FE0, 0x10)), plain.end());
  // 1.2 million empty elements (0000,0000) in front of the pixel data,
  // within the 16 MB a data set may inflate to at any ratio.
  const Bytes file = dicomtest::DeflatedFile(head, int64_t(9) << 20, pixels);
  Read r;
  iotest::ExpectHeapPeakBelow(int64_t(112) << 20, [&] { r = ReadBytes(file); });
  ASSERT_FALSE(r.aborted) << r.text;
  EXPECT_EQ(r.values, ReadBytes(plain).values);
  EXPECT_EQ(r.params->DICOM_Tags.GetCount(), 1 << 20);
  EXPECT_EQ(int(r.kind), int(iearUnsupported));
  EXPECT_EQ(r.text, "has more than 1048576 elements; the rest are not listed");
}

// An icon image sequence in front of the pixel data: its size, photometric
// interpretation and pixel data (native or encapsulated) describe the icon,
// not the picture.
TEST(DicomDataSet, AttributesInsideSequencesDoNotDescribeThePicture) {
  const Bytes plain = dicomtest::NativeFile(Gray(3, 2, 8, 8, {10, 20, 30, 40, 50, 60}));
  for (const bool encapsulatedIcon : {false, true}) {
    SCOPED_TRACE(encapsulatedIcon);
    Bytes icon;
    dicomtest::Put16(icon, 0x0088);
    dicomtest::Put16(icon, 0x0200);
    icon.insert(icon.end(), {'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    Tag(icon, 0xFFFE, 0xE000, 0xFFFFFFFF);
    dicomtest::Element(icon, 0x28, 0x04, "CS", dicomtest::Text("MONOCHROME1"));
    dicomtest::Element(icon, 0x28, 0x10, "US", dicomtest::U16(1));
    dicomtest::Element(icon, 0x28, 0x11, "US", dicomtest::U16(2));
    dicomtest::Element(icon, 0x28, 0x100, "US", dicomtest::U16(16));
    if (encapsulatedIcon) {
      dicomtest::Put16(icon, 0x7FE0);
      dicomtest::Put16(icon, 0x0010);
      icon.insert(icon.end(), {'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
      Tag(icon, 0xFFFE, 0xE000, 0);
      Tag(icon, 0xFFFE, 0xE000, 4);
      icon.insert(icon.end(), {0xFF, 0xD8, 0xFF, 0xD9});
      Tag(icon, 0xFFFE, 0xE0DD, 0);
    } else {
      dicomtest::Element(icon, 0x7FE0, 0x10, "OW", Bytes{1, 2, 3, 4});
    }
    Tag(icon, 0xFFFE, 0xE00D, 0);
    Tag(icon, 0xFFFE, 0xE0DD, 0);
    const Read r = ReadBytes(WithElements(plain, icon));
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.width, 3);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.values, ReadBytes(plain).values);
    // The icon's elements are listed all the same.
    const TIEDICOMTags& tags = r.params->DICOM_Tags;
    int32_t iconRows = 0;
    for (int32_t i = 0; i < tags.GetCount(); ++i)
      iconRows += tags.GetTag(i).Group == 0x28 && tags.GetTag(i).Element == 0x10;
    EXPECT_EQ(iconRows, 2);
  }
}

// The red, green and blue tables of a palette colour picture, of 16-bit
// and of 8-bit entries, indices outside a table taking its first or last
// entry; dcm2pnm renders the same colours.
TEST(DicomColour, PaletteColourThroughItsTables) {
  auto img = Gray(6, 1, 8, 8, {9, 10, 11, 12, 13, 200});
  img.Photometric = "PALETTE COLOR";
  auto tables = [](int bits) {
    Bytes b;
    for (uint16_t k = 0; k < 3; ++k) {
      Bytes descriptor;
      for (uint16_t v : {uint16_t(4), uint16_t(10), uint16_t(bits)}) dicomtest::Put16(descriptor, v);
      dicomtest::Element(b, 0x28, uint16_t(0x1101 + k), "US", descriptor);
    }
    for (uint16_t k = 0; k < 3; ++k) {
      Bytes data;
      for (uint16_t e = 0; e < 4; ++e) {
        const uint8_t v = uint8_t(e * 60 + k * 20 + 15);
        if (bits == 16)
          dicomtest::Put16(data, uint16_t(v << 8 | 0x7F));
        else
          data.push_back(v);
      }
      dicomtest::Element(b, 0x28, uint16_t(0x1201 + k), "OW", data);
    }
    return b;
  };
  std::vector<uint16_t> want;  // B, G, R
  for (int e : {0, 0, 1, 2, 3, 3})
    for (int k : {2, 1, 0}) want.push_back(uint16_t(e * 60 + k * 20 + 15));
  for (const int bits : {16, 8}) {
    SCOPED_TRACE(bits);
    const Bytes file = WithElements(dicomtest::NativeFile(img), tables(bits));
    const Read r = ReadBytes(file);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.format, ie24RGB);
    EXPECT_EQ(r.values, want);
    if (bits == 16 && (iotest::HaveTool("dcm2pnm") || iotest::InCI())) {
      EXPECT_EQ(Worst(Rgb8(r), Dcm2pnm(file)), 0);
    }
  }
  // Without its tables the picture is damaged.
  const Read without = ReadBytes(dicomtest::NativeFile(img));
  EXPECT_TRUE(without.aborted);
  EXPECT_EQ(int(without.kind), int(iearDamaged));
  EXPECT_EQ(without.text, "has missing or broken palette tables");
}

// 16-bit colour, pixel by pixel and plane by plane, and luma with chroma
// shared by two pixels (YBR_FULL_422); dcm2pnm renders the same colours.
TEST(DicomColour, SixteenBitRgbAndYbr422) {
  TNativeImage rgb;
  rgb.Width = 3;
  rgb.Height = 2;
  rgb.Samples = 3;
  rgb.BitsAllocated = 16;
  rgb.BitsStored = 12;
  rgb.Photometric = "RGB";
  for (uint16_t i = 0; i < 18; ++i) rgb.Values.push_back(uint16_t(i * 227 % 4096));
  const Bytes file = dicomtest::NativeFile(rgb);
  const Read r = ReadBytes(file);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.format, ieRGB48);
  std::vector<uint16_t> want;
  for (uint16_t v : rgb.Values) want.push_back(uint16_t(v << 4));
  EXPECT_EQ(r.values, want);
  // The same samples by plane.
  Bytes planar = file;
  const size_t planarAt = Find(planar, 0x28, 6);
  planar[planarAt + 8] = 1;
  const size_t pixels = Find(planar, 0x7FE0, 0x10) + 12;
  for (size_t p = 0; p < 6; ++p)
    for (size_t k = 0; k < 3; ++k) {
      planar[pixels + 2 * (k * 6 + p)] = uint8_t(rgb.Values[3 * p + k]);
      planar[pixels + 2 * (k * 6 + p) + 1] = uint8_t(rgb.Values[3 * p + k] >> 8);
    }
  EXPECT_EQ(ReadBytes(planar).values, want);

  TNativeImage ybr;
  ybr.Width = 4;
  ybr.Height = 2;
  ybr.Samples = 3;
  ybr.Photometric = "YBR_FULL_422";
  // Y Y Cb Cr for each pair of pixels.
  ybr.Values = {20, 200, 90, 160, 128, 128, 128, 128, 0, 255, 30, 240, 76, 150, 85, 255};
  const Bytes ybrFile = dicomtest::NativeFile(ybr);
  const Read y = ReadBytes(ybrFile);
  ASSERT_FALSE(y.aborted);
  EXPECT_EQ(y.format, ie24RGB);
  EXPECT_EQ(y.values.size(), 24u);
  // Gray where the chroma is neutral.
  EXPECT_EQ((std::vector<uint16_t>(y.values.begin() + 6, y.values.begin() + 12)),
            (std::vector<uint16_t>{128, 128, 128, 128, 128, 128}));
  if (iotest::HaveTool("dcm2pnm") || iotest::InCI()) {
    EXPECT_LE(Worst(Rgb8(r), Dcm2pnm(file)), 1);
    EXPECT_LE(Worst(Rgb8(y), Dcm2pnm(ybrFile)), 2);
  }
}

// A JPEG without its APPn markers (JFIF, Adobe) and with component
// identifiers 1, 2, 3: nothing in the stream says what its components hold.
Bytes Unmarked(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    Bytes segment(jpeg.begin() + long(at), jpeg.begin() + long(std::min(jpeg.size(), at + 2 + length)));
    auto renumber = [](uint8_t& id) { id = id == 'R' ? 1 : id == 'G' ? 2 : id == 'B' ? 3 : id; };
    if (marker == 0xC0)
      for (size_t k = 0; k < segment[9]; ++k) renumber(segment[10 + 3 * k]);
    if (marker == 0xDA) {
      for (size_t k = 0; k < segment[4]; ++k) renumber(segment[5 + 2 * k]);
      out.insert(out.end(), segment.begin(), segment.end());
      out.insert(out.end(), jpeg.begin() + long(at + 2 + length), jpeg.end());
      return out;
    }
    if (marker < 0xE0 || marker > 0xEF) out.insert(out.end(), segment.begin(), segment.end());
    at += 2 + length;
  }
  return {};
}

// Baseline JPEG of RGB samples: the photometric interpretation says what
// an unmarked stream holds, and no colour transform is applied to it; a
// stream with its Adobe marker says so itself.
TEST(DicomColourTools, BaselineRgbIsNotTakenForLumaAndChroma) {
  IOTEST_REQUIRE_TOOL("cjpeg");
  const auto dir = std::filesystem::temp_directory_path() / "lf_dicom_rgbjpeg";
  std::filesystem::create_directories(dir);
  const int32_t w = 16, h = 8;
  std::string ppm = "P6\n16 8\n255\n";
  Bytes source;
  for (int32_t i = 0; i < w * h; ++i) source.insert(source.end(), {uint8_t(200 - i), uint8_t(i * 2), uint8_t(90)});
  ppm.append(source.begin(), source.end());
  iotest::WriteFileBytes(dir / "in.ppm", Bytes(ppm.begin(), ppm.end()));
  ASSERT_TRUE(iotest::Run("cjpeg -rgb -quality 100 '" + (dir / "in.ppm").string() + "' > '" +
                          (dir / "out.jpg").string() + "'"));
  const Bytes marked = iotest::ReadFileBytes(dir / "out.jpg");
  const Bytes unmarked = Unmarked(marked);
  ASSERT_FALSE(unmarked.empty());
  std::filesystem::remove_all(dir);
  TNativeImage img;
  img.Width = w;
  img.Height = h;
  img.Samples = 3;
  img.Photometric = "RGB";
  for (const Bytes* jpeg : {&unmarked, &marked}) {
    const Read r = ReadBytes(dicomtest::NativeFile(img, "1.2.840.10008.1.2.4.50", jpeg));
    ASSERT_FALSE(r.aborted);
    ASSERT_EQ(r.format, ie24RGB);
    std::vector<int> want(source.begin(), source.end());
    EXPECT_LE(Worst(Rgb8(r), want), 4);
  }
}

// 8-bit gray of the coded syntaxes is rescaled, windowed and stretched:
// an RLE picture whose values pass its window on both sides renders as
// dcm2pnm renders it with that window.
// Four 16 x 8 frames of lossless JPEG, one fragment each, whose basic
// offset table (each frame's offset and the end: 20 bytes) counts every
// item as padded to an even length, though the second one's length is
// odd and unpadded: the table misses the later items.
struct MisleadingTableFrames {
  static constexpr int32_t kFrames = 4, kWidth = 16, kHeight = 8;
  std::vector<std::vector<uint16_t>> want;
  Bytes file;
  MisleadingTableFrames() {
    TNativeImage img;
    img.Width = kWidth;
    img.Height = kHeight;
    img.Frames = kFrames;
    std::vector<Bytes> fragments;
    std::vector<uint32_t> table = {0};
    for (int32_t k = 0; k < kFrames; ++k) {
      // From 0 to 255 in each frame, so that the coded syntax's stretch
      // keeps the values.
      std::vector<uint16_t> v(size_t(kWidth * kHeight));
      for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t((i * 37 + size_t(k) * 11) % 256);
      v[0] = 0;
      v[1] = 255;
      dicomtest::TLosslessEncoder e;
      e.Width = kWidth;
      e.Height = kHeight;
      Bytes f = e.Encode(v);
      // A byte after the end of image makes the length's parity.
      if ((f.size() % 2 == 0) == (k == 1)) f.push_back(0);
      table.push_back(table.back() + 8 + uint32_t((f.size() + 1) & ~size_t(1)));
      fragments.push_back(f);
      want.push_back(v);
    }
    file = dicomtest::Encapsulated(dicomtest::DataSetHead(img, "1.2.840.10008.1.2.4.70"), fragments, table, false);
  }
};

// A table that misses the items says nothing: the fragments say where the
// frames are, as they do without a table.
TEST(DicomEncapsulated, AnOffsetTableThatMissesTheItemsLeavesTheFramesToTheFragments) {
  const MisleadingTableFrames m;
  for (int32_t k = 0; k < m.kFrames; ++k) {
    SCOPED_TRACE(k);
    const Read r = ReadBytes(m.file, k);
    ASSERT_FALSE(r.aborted) << r.text;
    EXPECT_EQ(r.kind, iearNone);
    EXPECT_EQ(r.count, m.kFrames);
    EXPECT_EQ(r.values, m.want[size_t(k)]);
  }
  // Cut inside the last fragment, the last frame is not reached: incomplete.
  const Bytes cut(m.file.begin(), m.file.end() - 20);
  const Read r = ReadBytes(cut, 3);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.kind, iearTruncated) << r.text;
}

// dcmtk reads every frame of that file as we do.
TEST(DicomTools, AnOffsetTableThatMissesTheItemsReadsAsDcmtkReadsIt) {
  IOTEST_REQUIRE_TOOL("dcmj2pnm");
  const MisleadingTableFrames m;
  const auto dir = std::filesystem::temp_directory_path() / "lf_dicom_table";
  std::filesystem::create_directories(dir);
  iotest::WriteFileBytes(dir / "in.dcm", m.file);
  for (int32_t k = 0; k < m.kFrames; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(iotest::Run("dcmj2pnm +F " + std::to_string(k + 1) + " +opb '" + (dir / "in.dcm").string() + "' '" +
                            (dir / "out.pgm").string() + "'"));
    const std::vector<int> theirs = ReadAsciiPgm(dir / "out.pgm");
    const std::vector<uint16_t>& want = m.want[size_t(k)];
    EXPECT_EQ(theirs, std::vector<int>(want.begin(), want.end()));
  }
  std::filesystem::remove_all(dir);
}

TEST(DicomTools, RleEightBitGrayIsWindowed) {
  IOTEST_REQUIRE_TOOL("dcmcrle");
  IOTEST_REQUIRE_TOOL("dcm2pnm");
  auto img = Gray(16, 4, 8, 8, {});
  img.PixelRepresentation = 1;
  img.Rescale = "5\\2";
  img.Window = "20\\120";
  for (int32_t i = 0; i < 64; ++i) img.Values.push_back(uint16_t(uint8_t(int8_t(i * 4 - 128))));
  const auto dir = std::filesystem::temp_directory_path() / "lf_dicom_rle8";
  std::filesystem::create_directories(dir);
  iotest::WriteFileBytes(dir / "in.dcm", dicomtest::NativeFile(img));
  ASSERT_TRUE(iotest::Run("dcmcrle '" + (dir / "in.dcm").string() + "' '" + (dir / "out.dcm").string() + "'"));
  const Bytes rle = iotest::ReadFileBytes(dir / "out.dcm");
  std::filesystem::remove_all(dir);
  const Read r = ReadBytes(rle);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.format, ie8g);
  EXPECT_EQ(*std::min_element(r.values.begin(), r.values.end()), 0);
  EXPECT_EQ(*std::max_element(r.values.begin(), r.values.end()), 255);
  EXPECT_LE(Worst(std::vector<int>(r.values.begin(), r.values.end()), Dcm2pnm(rle, "+Wi 1")), 1);
}

// An RLE segment: literal and repeated runs, the no-op header -128, never
// past the output, and a segment that ends early.
TEST(DicomRle, SegmentsDecodeToTheirCount) {
  struct Case {
    Bytes segment;
    size_t count;
    Bytes want;
    bool whole;
  } cases[] = {
      {{2, 1, 2, 3, 0xFE, 9}, 6, {1, 2, 3, 9, 9, 9}, true},
      {{0x80, 1, 7}, 2, {7, 0}, false},
      {{0x81, 5}, 4, {5, 5, 5, 5}, true},   // a run of 128 cut to the count
      {{5, 1, 2}, 4, {1, 2, 0, 0}, false},  // a literal run past the segment's end
  };
  for (const Case& c : cases) {
    Bytes out(c.count, 0);
    EXPECT_EQ(DicomRleDecode(c.segment, out), c.whole);
    EXPECT_EQ(out, c.want);
  }
}

// --- the owner's cancel ---

// An RLE frame of the samples (8-bit, interleaved by pixel): one segment a
// component, each a chain of literal runs.
Bytes RleFrame(const std::vector<uint16_t>& values, int32_t components) {
  std::vector<Bytes> segments{size_t(components)};
  for (int32_t c = 0; c < components; ++c) {
    Bytes plane;
    for (size_t i = size_t(c); i < values.size(); i += size_t(components)) plane.push_back(uint8_t(values[i]));
    for (size_t i = 0; i < plane.size(); i += 128) {
      const size_t n = std::min<size_t>(128, plane.size() - i);
      segments[size_t(c)].push_back(uint8_t(n - 1));
      segments[size_t(c)].insert(segments[size_t(c)].end(), plane.begin() + long(i), plane.begin() + long(i + n));
    }
  }
  Bytes frame;
  dicomtest::Put32(frame, uint32_t(components));
  uint32_t at = 64;
  for (int32_t k = 0; k < 15; ++k) {
    dicomtest::Put32(frame, k < components ? at : 0);
    if (k < components) at += uint32_t(segments[size_t(k)].size());
  }
  for (const Bytes& seg : segments) frame.insert(frame.end(), seg.begin(), seg.end());
  return frame;
}

// An offset table of many frames over as many fragments: each frame finds
// its own fragment, and the owner hears of the walk and can stop it (a
// table that names the last fragment for every frame had the reader search
// every fragment for every frame, seconds without a look at Cancel, before
// it refused the file).
TEST(DicomEncapsulated, OffsetTablesOfManyFramesAreMatchedAndCancellable) {
  constexpr int32_t kFrames = 20000;
  TNativeImage img = Gray(1, 1, 8, 8, {});
  img.Frames = kFrames;
  std::vector<Bytes> fragments;
  std::vector<uint32_t> table;
  uint32_t at = 0;
  for (int32_t k = 0; k < kFrames; ++k) {
    fragments.push_back(RleFrame({uint16_t(k % 251)}, 1));
    table.push_back(at);
    at += 8 + uint32_t(fragments.back().size());
  }
  const Bytes head = dicomtest::DataSetHead(img, "1.2.840.10008.1.2.5");
  const Bytes inOrder = dicomtest::Encapsulated(head, fragments, table);
  for (int32_t k : {0, kFrames / 2, kFrames - 1}) {
    SCOPED_TRACE(k);
    const Read r = ReadBytes(inOrder, k);
    ASSERT_FALSE(r.aborted) << r.text;
    EXPECT_EQ(r.values, std::vector<uint16_t>{uint16_t(k % 251)});
  }

  const Bytes allLast = dicomtest::Encapsulated(head, fragments, std::vector<uint32_t>(kFrames, table.back()));
  const Read refused = ReadBytes(allLast);
  EXPECT_TRUE(refused.aborted);
  EXPECT_EQ(refused.kind, iearDamaged) << refused.text;
  TIEMemStream s(allLast.data(), int64_t(allLast.size()));
  TIEBitmap bmp;
  TIOParamsVals params;
  iotest::CancelOnReport progress(1);
  ReadDicom(s, &bmp, params, progress, false);
  EXPECT_TRUE(progress.aborting);
  EXPECT_EQ(progress.reason.Kind(), iearNone) << "stopped, not refused";
  EXPECT_LE(progress.reportsAfter, 1);
}

// The folder browser stops a thumbnail from the load's progress handler:
// every pass over a frame (reading it, decoding its segments or its JPEG
// stream, spreading planes into pixels, the tone of a gray picture) tells
// the owner where it is and ends within a band of rows once asked. Each
// frame here is large enough for several bands; the cancel comes at the
// first report (so no row past the first band is written) or, for the
// tone, at the first report after the last row was decoded.
TEST(DicomCancel, EveryPassHearsTheOwnerWithinABand) {
  constexpr int32_t kW = 48, kH = 200;
  const auto picture = [&](int32_t samples, int32_t bits) {
    TNativeImage img;
    img.Width = kW;
    img.Height = kH;
    img.Samples = samples;
    img.BitsAllocated = img.BitsStored = bits;
    img.Photometric = samples == 3 ? "RGB" : "MONOCHROME2";
    for (int32_t i = 0; i < kW * kH * samples; ++i) img.Values.push_back(uint16_t(1 + i % 200));
    return img;
  };
  const TNativeImage gray = picture(1, 8), rgb = picture(3, 8), wide = picture(1, 16);

  // Colour by plane: the same samples stored red plane, green, blue.
  TNativeImage byPlane = rgb;
  for (int32_t c = 0; c < 3; ++c)
    for (int32_t i = 0; i < kW * kH; ++i) byPlane.Values[size_t(c * kW * kH + i)] = rgb.Values[size_t(3 * i + c)];
  Bytes planar = dicomtest::NativeFile(byPlane);
  planar[Find(planar, 0x28, 6) + 8] = 1;

  const Bytes grayRle = RleFrame(gray.Values, 1), rgbRle = RleFrame(rgb.Values, 3);
  dicomtest::TLosslessEncoder lossless;
  lossless.Width = kW;
  lossless.Height = kH;
  lossless.Precision = 16;
  const Bytes losslessStream = lossless.Encode(wide.Values);
  TIEBitmap source;
  ASSERT_TRUE(source.Allocate(kW, kH, ie8g));
  for (int32_t y = 0; y < kH; ++y) std::memset(source.GetScanline(y), 100 + y % 100, size_t(kW));
  TMemoryStream jpeg;
  TIOParamsVals jpegParams;
  jpegParams.JPEG_ColorSpace = 1;  // gray
  iotest::TestProgress written;
  WriteJpegStream(jpeg, source, jpegParams, written);
  ASSERT_FALSE(written.aborting);
  const Bytes jpegStream(jpeg.Memory(), jpeg.Memory() + jpeg.Size());

  const struct {
    const char* name;
    Bytes file;
    int32_t atPercent;  // -1: the report `atReport`
    int atReport = 1;
  } cases[] = {
      {"native colour by plane", planar, -1},
      {"RLE gray", dicomtest::NativeFile(gray, "1.2.840.10008.1.2.5", &grayRle), -1},
      {"RLE colour", dicomtest::NativeFile(rgb, "1.2.840.10008.1.2.5", &rgbRle), -1},
      {"lossless JPEG", dicomtest::NativeFile(wide, "1.2.840.10008.1.2.4.70", &losslessStream), -1},
      {"baseline JPEG", dicomtest::NativeFile(gray, "1.2.840.10008.1.2.4.50", &jpegStream), -1},
      // Within the library's decode of the frame's rows.
      {"baseline JPEG, in its rows", dicomtest::NativeFile(gray, "1.2.840.10008.1.2.4.50", &jpegStream), -1, 8},
      {"16-bit gray, its tone", dicomtest::NativeFile(wide), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole without a cancel.
    ASSERT_FALSE(ReadBytes(c.file).aborted);
    TIEMemStream s(c.file.data(), int64_t(c.file.size()));
    TIEBitmap bmp;
    TIOParamsVals params;
    iotest::CancelOnReport progress(c.atReport, c.atPercent);
    ReadDicom(s, &bmp, params, progress, false);
    EXPECT_TRUE(progress.aborting);
    EXPECT_LE(progress.reportsAfter, 1);
    if (c.atPercent < 0 && !bmp.IsEmpty()) {
      const auto* last = static_cast<const uint8_t*>(bmp.GetScanline(bmp.Height - 1));
      EXPECT_TRUE(std::all_of(last, last + bmp.RowLen, [](uint8_t b) { return b == 0; })) << "the last row was decoded";
    }
  }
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
      {"rle_rgb16", Picture(12, 3, 1, false, "RGB"), "dcmcrle", 0},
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

// 8-bit values stretched from their smallest and largest to 0..255.
std::vector<uint16_t> Stretched8(std::vector<uint16_t> v) {
  if (v.empty()) return v;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const int l = *lo, h = *hi;
  if (h > l)
    for (uint16_t& x : v) x = uint16_t((x - l) * 255 / (h - l));
  return v;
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
    // 8-bit gray of the coded syntaxes is stretched (rescale and window
    // are identities here); native 8-bit gray is not.
    const bool stretched = ours.format == ie8g && std::string(c.encoder).rfind("dcmconv", 0) != 0;
    const std::vector<uint16_t> want = stretched ? Stretched8(theirs.values) : theirs.values;
    int worst = 0;
    for (size_t i = 0; i < ours.values.size(); ++i) worst = std::max(worst, std::abs(ours.values[i] - want[i]));
    EXPECT_LE(worst, c.tolerance);
    if (c.tolerance == 0) {
      const std::vector<uint16_t> native = ReadBytes(original, frame).values;
      EXPECT_EQ(ours.values, stretched ? Stretched8(native) : native);
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Dcmtk, DicomToolsCodings, ::testing::ValuesIn(ToolCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// dcm2pnm as the independent reader of native files: stored 8-bit
// values, and 16-bit pictures under a min-max window (our stretch without
// a window), MONOCHROME1 included.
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
