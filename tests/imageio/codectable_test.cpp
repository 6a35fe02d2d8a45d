// Every codec of the codec list against one table: its probe accepts what
// its writer writes, a readable codec has a fuzz target, and one shared set
// of damaged inputs runs against every reader with a column per codec for
// what is expected. Codec-specific cases stay beside their codec
// (<format>filt_test.cpp). A codec joins by adding its row to kCodecRows.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/codec.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "dicomtest_util.h"
#include "iotest_util.h"
#include "jpeg2000test_util.h"
#include "rawtest_util.h"
#include "support/metafilebuilder.h"
#include "support/testsupport.h"
#ifdef LF_TEST_METAFILE_PLAYER
#include "platform/metafileworker.h"
#endif

namespace {

using iotest::Bytes;

enum class Expect {
  Refused,               // aborts as truncated or damaged, saying which
  RefusedKeepingRows,    // the same, and the rows decoded before the cut are kept
  Truncated,             // aborts: the data end too early for the picture
  TruncatedKeepingRows,  // the same, and the rows decoded before the cut are kept
  TruncatedOrWhole,      // the same, or (cut after the pixels) the whole picture without fault
  Damaged,               // aborts as damaged (also: not the format)
  TooLarge,              // aborts: the picture is beyond what can be held
  CutPicture,            // the cut picture loads with the truncated warning, or aborts as truncated
  AbortsOrRightSize,     // aborts for a fault of the data, or decodes a picture of the file's size
  ReasonedOrRightSize,   // the same, and an abort names its kind
  Loads,                 // a picture, without fault
};

// What a codec's reader is expected to do with each shared damaged input.
struct Column {
  Expect empty, oneByte, everyPrefix, hugeDimensions, payloadNoise, foreignPng;
};

struct CodecRow {
  TIOFileType type;
  const char* fuzzTarget;  // fuzz/<fuzzTarget>.cpp
  // The valid file with its width and height made `side` (or the largest
  // its fields hold, when smaller), checksums kept valid.
  Bytes (*withHugeDimensions)(Bytes valid, uint32_t side);
  Column expect;
  // A valid file for read-only formats (null: the codec's writer makes one).
  Bytes (*validFile)() = nullptr;
};

// The sides the table tries: huge, and the largest a signed 32-bit field
// holds, where products of sides and row lengths overflow 64 bits.
constexpr uint32_t kHugeSide = 60000, kLargestSide = 0x7FFFFFFF;
uint16_t Clip16(uint32_t side) { return uint16_t(std::min<uint32_t>(side, 0xFFFF)); }

Bytes BmpHuge(Bytes b, uint32_t side) {
  PutLe32(b.data() + 18, side);
  PutLe32(b.data() + 22, side);
  return b;
}

Bytes PngHuge(Bytes b, uint32_t side) {
  // IHDR: length at 8, type at 12, width and height at 16 and 20, CRC at 29.
  PutBe32(b.data() + 16, side);
  PutBe32(b.data() + 20, side);
  PutBe32(b.data() + 29, uint32_t(crc32(0, b.data() + 12, 17)));
  return b;
}

Bytes JpegHuge(Bytes b, uint32_t side) {
  for (size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) {
      PutBe16(b.data() + i + 5, Clip16(side + 5000));
      PutBe16(b.data() + i + 7, Clip16(side + 5000));
      break;
    }
  }
  return b;
}

// A small native DICOM file (8-bit gray ramp).
Bytes DicomFile() {
  dicomtest::TNativeImage img;
  img.Width = 22;  // an even value length: no padding byte after the pixels
  img.Height = 11;
  for (int32_t i = 0; i < img.Width * img.Height; ++i) img.Values.push_back(uint16_t((i * 7) & 255));
  return dicomtest::NativeFile(img);
}

Bytes DicomHuge(Bytes b, uint32_t side) {
  // Rows (0028,0010) and Columns (0028,0011), explicit VR US.
  for (size_t i = 0; i + 10 <= b.size(); ++i) {
    if (GetLe16(b.data() + i) == 0x28 && (GetLe16(b.data() + i + 2) == 0x10 || GetLe16(b.data() + i + 2) == 0x11) &&
        b[i + 4] == 'U' && b[i + 5] == 'S')
      PutLe16(b.data() + i + 8, Clip16(side));
  }
  return b;
}

Bytes GifHuge(Bytes b, uint32_t side) {
  PutLe16(b.data() + 6, Clip16(side));
  PutLe16(b.data() + 8, Clip16(side));
  for (size_t i = 13; i + 18 < b.size(); ++i)
    if (b[i] == 0x21 && b[i + 1] == 0xF9 && b[i + 8] == 0x2C) {
      PutLe16(b.data() + i + 13, Clip16(side));
      PutLe16(b.data() + i + 15, Clip16(side));
      break;
    }
  return b;
}

// PCX: the window's end (Xmax, Ymax) at 65535; DCX: the same in its first
// page, which follows the signature and a table of two entries.
Bytes PcxHuge(Bytes b, uint32_t) {
  PutLe16(b.data() + 8, 0xFFFF);
  PutLe16(b.data() + 10, 0xFFFF);
  return b;
}
Bytes DcxHuge(Bytes b, uint32_t) {
  PutLe16(b.data() + 12 + 8, 0xFFFF);
  PutLe16(b.data() + 12 + 10, 0xFFFF);
  return b;
}

Bytes PsdHuge(Bytes b, uint32_t side) {
  PutBe32(b.data() + 14, side);
  PutBe32(b.data() + 18, side);
  return b;
}

// A PNM header's size tokens replaced.
Bytes PnmHuge(Bytes b, uint32_t side) {
  const std::string head = "P6 " + std::to_string(side) + " " + std::to_string(side) + " 255\n";
  const auto end = std::find(b.begin(), b.end(), uint8_t('\n'));
  b.erase(b.begin(), end + 1);
  b.insert(b.begin(), head.begin(), head.end());
  return b;
}

Bytes WbmpHuge(Bytes b, uint32_t side) {
  // Type, fixed header, then one-byte sizes (the table's picture is small),
  // each replaced by its multi-byte form: 7 bits a byte, high bit "more".
  b.erase(b.begin() + 2, b.begin() + 4);
  Bytes size;
  for (int shift = 28; shift > 0; shift -= 7)
    if (side >> shift) size.push_back(uint8_t(0x80 | ((side >> shift) & 0x7F)));
  size.push_back(uint8_t(side & 0x7F));
  for (int i = 0; i < 2; ++i) b.insert(b.begin() + 2, size.begin(), size.end());
  return b;
}

Bytes TgaHuge(Bytes b, uint32_t side) {
  PutLe16(b.data() + 12, Clip16(side + 5000));
  PutLe16(b.data() + 14, Clip16(side + 5000));
  return b;
}

Bytes IcoHuge(Bytes b, uint32_t side) {
  const uint32_t image = GetLe32(b.data() + 6 + 12);
  // The height field counts the mask's rows too.
  PutLe32(b.data() + image + 4, side);
  PutLe32(b.data() + image + 8, uint32_t(std::min<uint64_t>(2ull * side, 0x7FFFFFFE)));
  return b;
}

// Our TIFF writer puts the directory last; its width and height are LONGs.
Bytes TiffHuge(Bytes b, uint32_t side) {
  const uint32_t ifd = GetLe32(b.data() + 4);
  const uint16_t n = GetLe16(b.data() + ifd);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t* e = b.data() + ifd + 2 + 12 * i;
    if (GetLe16(e) == 256 || GetLe16(e) == 257) PutLe32(e + 8, side);
  }
  return b;
}

// The image and tile size segment of a code stream (bare or in a JP2 box):
// the reference grid's end and the tile size, one tile as large as the grid.
Bytes J2000Huge(Bytes b, uint32_t side) {
  for (size_t i = 0; i + 32 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0x4F && b[i + 2] == 0xFF && b[i + 3] == 0x51) {
      for (size_t field : {8, 12, 24, 28}) PutBe32(b.data() + i + field, side);
      break;
    }
  return b;
}

Bytes SmallDng() {
  rawtest::DngOptions o;
  o.thumbWidth = 0;
  o.width = 24;
  o.height = 22;
  return rawtest::Dng(o);
}

// Metafiles: the drawing of a rectangle; the picture's box made as wide as
// the format can state (drawn at the largest side allowed, one row high).
Bytes EmfFile() { return mftest::EmfRectangle(40, 30); }
Bytes WmfFile() { return mftest::WmfRectangle(40, 30, true); }
Bytes EmfHuge(Bytes b, uint32_t) {
  PutLe32(b.data() + 24, 0x80000001u);  // frame left and right
  PutLe32(b.data() + 32, 0x7FFFFFFFu);
  return b;
}
Bytes WmfHuge(Bytes b, uint32_t) {
  PutLe16(b.data() + 6, 0x8001);  // placeable box left and right
  PutLe16(b.data() + 10, 0x7FFF);
  return b;
}

const CodecRow kCodecRows[] = {
    {ioBMP,
     "bmp",
     &BmpHuge,
     {Expect::Truncated, Expect::Truncated, Expect::TruncatedKeepingRows, Expect::Truncated,
      Expect::ReasonedOrRightSize, Expect::Damaged}},
    // The library asks for a whole compressed chunk at once: a small file
    // cut in its only data chunk keeps no rows (pngfilt_test covers larger
    // ones).
    {ioPNG,
     "png",
     &PngHuge,
     {Expect::Truncated, Expect::Truncated, Expect::Truncated, Expect::Truncated, Expect::ReasonedOrRightSize,
      Expect::Truncated}},
    // A cut JPEG is completed by the decoder from an inserted end of image:
    // a success with the truncated warning once the frame header was read. (Its rows
    // all change in a picture of one block row, through the chroma
    // upsampling: jpegfilt_test checks kept rows.)
    // Huge sides in a file that ends with its end of image contradict its
    // scan.
    {ioJPEG,
     "jpeg",
     &JpegHuge,
     {Expect::Truncated, Expect::Truncated, Expect::CutPicture, Expect::Damaged, Expect::ReasonedOrRightSize,
      Expect::Damaged}},
    // GIF data that ends early is no failure: the pixels decoded stand
    // (with the truncated warning); a cut before the frame's data refuses it.
    // Huge sides in a whole file contradict its data.
    {ioGIF,
     "gif",
     &GifHuge,
     {Expect::Truncated, Expect::Truncated, Expect::CutPicture, Expect::Damaged, Expect::ReasonedOrRightSize,
      Expect::Damaged}},
    {ioPCX,
     "pcx",
     &PcxHuge,
     {Expect::Refused, Expect::Refused, Expect::TruncatedKeepingRows, Expect::Refused, Expect::AbortsOrRightSize,
      Expect::Refused}},
    {ioDCX,
     "dcx",
     &DcxHuge,
     {Expect::Truncated, Expect::Truncated, Expect::TruncatedKeepingRows, Expect::Refused, Expect::AbortsOrRightSize,
      Expect::Refused}},
    {ioPSD,
     "psd",
     &PsdHuge,
     {Expect::Refused, Expect::Refused, Expect::RefusedKeepingRows, Expect::Truncated, Expect::AbortsOrRightSize,
      Expect::Refused}},
    {ioPXM,
     "pnm",
     &PnmHuge,
     {Expect::Refused, Expect::Refused, Expect::RefusedKeepingRows, Expect::Truncated, Expect::AbortsOrRightSize,
      Expect::Refused}},
    // A cut before the pixels' end aborts keeping rows; a cut in the
    // extension area or footer is a file without them (tgafilt_test covers
    // cut rows). Huge sides in a file with its footer contradict its data.
    {ioTGA,
     "tga",
     &TgaHuge,
     {Expect::Refused, Expect::Refused, Expect::TruncatedOrWhole, Expect::Damaged, Expect::AbortsOrRightSize,
      Expect::Refused}},
    // Huge sides of an image whose directory entry lies inside the file
    // contradict its data.
    {ioICO,
     "ico",
     &IcoHuge,
     {Expect::Refused, Expect::Refused, Expect::RefusedKeepingRows, Expect::Damaged, Expect::AbortsOrRightSize,
      Expect::Refused}},
    {ioCUR,
     "cur",
     &IcoHuge,
     {Expect::Refused, Expect::Refused, Expect::RefusedKeepingRows, Expect::Damaged, Expect::AbortsOrRightSize,
      Expect::Refused}},
    {ioWBMP,
     "wbmp",
     &WbmpHuge,
     {Expect::Refused, Expect::Refused, Expect::TruncatedKeepingRows, Expect::Truncated, Expect::AbortsOrRightSize,
      Expect::Refused}},
    // The directory comes last in our files: every cut loses it. Huge sides
    // over strips that lie inside the file contradict their data.
    {ioTIFF,
     "tiff",
     &TiffHuge,
     {Expect::Refused, Expect::Refused, Expect::Refused, Expect::Damaged, Expect::AbortsOrRightSize, Expect::Refused}},
    // Read only: a fixture. A data set cut before its pixel data holds no
    // picture; one cut inside them keeps its rows.
    {ioDICOM,
     "dicom",
     &DicomHuge,
     {Expect::Truncated, Expect::Refused, Expect::RefusedKeepingRows, Expect::Refused, Expect::AbortsOrRightSize,
      Expect::Refused},
     &DicomFile},
    // A cut code stream keeps the tiles before the cut (our files have one)
    // and aborts as incomplete; cut after the last tile it loads whole with
    // the warning. JP2's header box states the size the huge one departs from.
    {ioJP2,
     "jpeg2000",
     &J2000Huge,
     {Expect::Truncated, Expect::Truncated, Expect::CutPicture, Expect::Refused, Expect::AbortsOrRightSize,
      Expect::Refused}},
    {ioJ2K,
     "jpeg2000",
     &J2000Huge,
     {Expect::Truncated, Expect::Truncated, Expect::CutPicture, Expect::Truncated, Expect::AbortsOrRightSize,
      Expect::Refused}},
    // Read only: a small DNG (its sensor data in directory 0, so that the
    // TIFF sizes make it huge). The decoder refuses a file that ends before
    // its sensor data does.
    {ioRAW,
     "raw",
     &TiffHuge,
     {Expect::Truncated, Expect::Refused, Expect::Refused, Expect::Truncated, Expect::AbortsOrRightSize,
      Expect::Refused},
     &SmallDng},
    // Read only. Every cut loses a metafile's end-of-file record: what the
    // records before the cut drew stays, and the load aborts. Noise in the
    // records draws something else.
    {ioWMF,
     "metafile",
     &WmfHuge,
     {Expect::Refused, Expect::Refused, Expect::Refused, Expect::Loads, Expect::AbortsOrRightSize, Expect::Refused},
     &WmfFile},
    {ioEMF,
     "metafile",
     &EmfHuge,
     {Expect::Refused, Expect::Refused, Expect::Refused, Expect::Loads, Expect::AbortsOrRightSize, Expect::Refused},
     &EmfFile},
};

const CodecRow* RowOf(TIOFileType type) {
  for (const CodecRow& r : kCodecRows)
    if (r.type == type) return &r;
  return nullptr;
}

// A 127-byte PNG whose text chunk claims about 1.6 GB: refused without
// allocating for the claim.
Bytes HostilePng() {
  static const uint8_t kBytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x08, 0x06, 0x00, 0x00, 0x01, 0x2c, 0x31, 0xf5, 0x6e, 0x00, 0x00, 0x00,
      0x04, 0x67, 0x41, 0x4d, 0x41, 0x00, 0x00, 0xb1, 0x8f, 0x0b, 0xfc, 0x74, 0x64, 0x61, 0x74, 0x00, 0x25, 0x74,
      0x45, 0x58, 0x74, 0x64, 0x61, 0x74, 0x65, 0x3a, 0x63, 0x72, 0x65, 0x61, 0x74, 0x00, 0xe2, 0x00, 0x00, 0x00,
      0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x54, 0x00, 0x25, 0x74, 0x45, 0x58, 0x74, 0x64, 0x61, 0x74, 0x65,
      0x00, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x08, 0x06, 0x00, 0x00, 0x01, 0x2c, 0x31, 0x3a, 0x6d, 0xf5, 0x6e, 0x00};
  return Bytes(std::begin(kBytes), std::end(kBytes));
}

Bytes Written(TIOFileType type) {
  // Cursors are not written: an icon becomes one by its directory type.
  if (type == ioCUR) {
    Bytes b = Written(ioICO);
    PutLe16(b.data() + 2, 2);
    return b;
  }
  auto picture = iotest::Gradient(23, 11);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  TMemoryStream s;
  io.SaveToStream(s, type);
  EXPECT_FALSE(io.Aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

struct Loaded {
  bool aborting = false;
  TIEAbortKind kind = iearNone;  // why it aborted, or the fault of what loaded
  std::string text;              // the reason's text
  std::string sentence;          // the editor's sentence for a refusal
  iotest::Rgba pixels;
};

Loaded Load(const Bytes& b, TIOFileType type) {
  TViruzIvIO io;
  int finished = 0;
  io.OnFinishWork = [&](TViruzIvIO*) { ++finished; };
  TIEMemStream s(b.data(), int64_t(b.size()));
  io.LoadFromStreamFormat(s, type);
  EXPECT_EQ(finished, 1);
  Loaded l;
  l.aborting = io.Aborting;
  l.kind = io.AbortReason.Kind();
  l.text = io.AbortReason.Text();
  if (l.aborting) l.sentence = DescribeAbortReason(io, false);
  if (!io.WorkBitmap->IsEmpty()) l.pixels = iotest::FromBitmap(*io.WorkBitmap);
  if (l.aborting) {
    EXPECT_EQ(io.Params->FileType, ioUnknown);
  }
  return l;
}

// True when some row of `got` equals the same row of `want`.
bool SomeRowKept(const iotest::Rgba& got, const iotest::Rgba& want) {
  if (got.width != want.width || got.height != want.height) return false;
  const size_t row = size_t(want.width) * 4;
  for (int32_t y = 0; y < want.height; ++y)
    if (std::equal(got.px.begin() + y * row, got.px.begin() + (y + 1) * row, want.px.begin() + y * row)) return true;
  return false;
}

const char* KindName(TIEAbortKind k) {
  static const char* const kNames[] = {"none",        "cancelled", "truncated",  "damaged",
                                       "unsupported", "too large", "file access"};
  return k < std::size(kNames) ? kNames[k] : "?";
}

bool RightSize(const Loaded& l, const iotest::Rgba& reference) {
  return l.pixels.width == reference.width && l.pixels.height == reference.height;
}

// A fault of the data: damage or a cut, said as such (never a cancel, a
// file error or a refused layout).
bool DataFault(TIEAbortKind k) { return k == iearDamaged || k == iearTruncated; }

void Check(Expect e, const Loaded& l, const iotest::Rgba& reference, bool expectRows) {
  const std::string got =
      std::string(l.aborting ? "aborted, " : "loaded, ") + KindName(l.kind) + (l.text.empty() ? "" : ": " + l.text);
  // A refusal the user can act on says what is wrong in words (a cut file
  // and a cancel say all there is).
  if (l.aborting && (l.kind == iearDamaged || l.kind == iearUnsupported || l.kind == iearTooLarge)) {
    EXPECT_FALSE(l.text.empty()) << got;
  }
  switch (e) {
    case Expect::Refused:
    case Expect::RefusedKeepingRows:
      EXPECT_TRUE(l.aborting && DataFault(l.kind)) << got;
      if (e == Expect::RefusedKeepingRows && expectRows) {
        EXPECT_TRUE(SomeRowKept(l.pixels, reference));
      }
      break;
    case Expect::Truncated:
    case Expect::TruncatedKeepingRows:
      EXPECT_TRUE(l.aborting && l.kind == iearTruncated) << got;
      if (e == Expect::TruncatedKeepingRows && expectRows) {
        EXPECT_TRUE(SomeRowKept(l.pixels, reference));
      }
      break;
    case Expect::TruncatedOrWhole:
      if (l.aborting) {
        EXPECT_EQ(l.kind, iearTruncated) << got;
        if (expectRows) {
          EXPECT_TRUE(SomeRowKept(l.pixels, reference));
        }
      } else {
        EXPECT_TRUE(l.kind == iearNone && RightSize(l, reference)) << got;
      }
      break;
    case Expect::Damaged:
      EXPECT_TRUE(l.aborting && l.kind == iearDamaged) << got;
      break;
    case Expect::TooLarge:
      EXPECT_TRUE(l.aborting && l.kind == iearTooLarge) << got;
      break;
    case Expect::CutPicture:
      EXPECT_EQ(l.kind, iearTruncated) << got;
      if (!l.aborting) {
        EXPECT_TRUE(RightSize(l, reference)) << got;
      }
      break;
    case Expect::AbortsOrRightSize:
    case Expect::ReasonedOrRightSize:
      if (l.aborting) {
        EXPECT_TRUE(l.kind != iearCancelled && l.kind != iearFileAccess && l.kind != iearNone) << got;
      } else {
        EXPECT_TRUE(RightSize(l, reference)) << got;
      }
      break;
    case Expect::Loads:
      EXPECT_TRUE(!l.aborting && l.kind == iearNone && l.pixels.width > 0) << got;
      break;
  }
}

// The cases of a table run with the codec list and, where the build has
// it, the metafile player the editor installs (drawing in the worker).
template <class Row>
class RegistryTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    BuildFileFormatRegistry();
#ifdef LF_TEST_METAFILE_PLAYER
    InstallWorkerMetafilePlayer();
#endif
  }
};

using CodecTable = RegistryTest<CodecRow>;

TEST(CodecList, EveryReadableCodecHasARowAndAFuzzTarget) {
  for (const TIECodec* c : CodecList()) {
    if (!c->Read) continue;
    SCOPED_TRACE(c->Name);
    const CodecRow* row = RowOf(c->FileType);
    ASSERT_NE(row, nullptr) << "add the codec's row to kCodecRows";
    const auto target = lftest::FixturePath("../../fuzz/" + std::string(row->fuzzTarget) + ".cpp");
    EXPECT_TRUE(std::filesystem::exists(target)) << target;
  }
}

TEST_P(CodecTable, ProbeAcceptsItsOwnWriterOutput) {
  const TIECodec* codec = FindCodec(GetParam().type);
  ASSERT_NE(codec, nullptr);
  if (!codec->Write && !GetParam().validFile) GTEST_SKIP() << "read-only format";
  if (!codec->Probes[0].Test) GTEST_SKIP() << "no signature: read only when named";
  const Bytes b = GetParam().validFile ? GetParam().validFile() : Written(codec->FileType);
  TIEMemoryProbeSource src(b);
  bool accepted = false;
  for (const TIEProbeStep& p : codec->Probes) accepted = accepted || (p.Test && p.Test(src));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(FindStreamFormat(src), codec->FileType);
}

TEST_P(CodecTable, SharedDamagedInputs) {
  const CodecRow& row = GetParam();
  if (!FindCodec(row.type)->CanRead()) GTEST_SKIP() << "no player installed in this build";
  const Bytes valid = row.validFile ? row.validFile() : Written(row.type);
  const Loaded whole = Load(valid, row.type);
  ASSERT_FALSE(whole.aborting);
  ASSERT_EQ(whole.kind, iearNone) << "a whole file reported as faulty";
  const iotest::Rgba& reference = whole.pixels;
  const auto check = [&](Expect e, const Loaded& l, bool expectRows) { Check(e, l, reference, expectRows); };
  {
    SCOPED_TRACE("empty");
    check(row.expect.empty, Load({}, row.type), false);
  }
  {
    SCOPED_TRACE("one byte");
    check(row.expect.oneByte, Load(Bytes(valid.begin(), valid.begin() + 1), row.type), false);
  }
  for (size_t n = 2; n < valid.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    // Rows must survive once most of the data is there.
    check(row.expect.everyPrefix, Load(Bytes(valid.begin(), valid.begin() + std::ptrdiff_t(n)), row.type),
          n >= valid.size() * 9 / 10);
  }
  {
    SCOPED_TRACE("huge dimensions");
    check(row.expect.hugeDimensions, Load(row.withHugeDimensions(valid, kHugeSide), row.type), false);
  }
  {
    // Sides beyond what any format admits: refused as too large, or as
    // data that contradict their format, where a reader knows its limits
    // first, else as the huge sides are; never through sizes that overflow
    // on the way.
    SCOPED_TRACE("largest dimensions");
    const Loaded l = Load(row.withHugeDimensions(valid, kLargestSide), row.type);
    if (!(l.aborting && (l.kind == iearTooLarge || l.kind == iearDamaged))) check(row.expect.hugeDimensions, l, false);
  }
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("payload noise " + std::to_string(seed));
    Bytes noisy = valid;
    uint32_t x = seed * 2654435761u;
    for (size_t i = noisy.size() / 3; i < noisy.size(); i += 1 + x % 13) {
      x = x * 1103515245u + 12345u;
      noisy[i] ^= uint8_t(x >> 16);
    }
    check(row.expect.payloadNoise, Load(noisy, row.type), false);
  }
  {
    SCOPED_TRACE("hostile PNG");
    check(row.expect.foreignPng, Load(HostilePng(), row.type), false);
  }
}

// A cut file loaded into the bitmap of a whole picture of the same size
// shows nothing of that picture where its data never reached: it gives
// the pixels a fresh component gives.
TEST_P(CodecTable, ACutFileShowsNoEarlierPicture) {
  const CodecRow& row = GetParam();
  if (!FindCodec(row.type)->CanRead()) GTEST_SKIP() << "no player installed in this build";
  const Bytes valid = row.validFile ? row.validFile() : Written(row.type);
  for (const size_t percent : {30, 55, 80, 95}) {
    SCOPED_TRACE(std::to_string(percent) + "%");
    const Bytes cut(valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() * percent / 100));
    const auto load = [&](TViruzIvIO& io, const Bytes& b) {
      TIEMemStream s(b.data(), int64_t(b.size()));
      io.LoadFromStreamFormat(s, row.type);
    };
    TViruzIvIO reused;
    load(reused, valid);
    ASSERT_FALSE(reused.Aborting);
    load(reused, cut);
    TViruzIvIO fresh;
    load(fresh, cut);
    if (fresh.WorkBitmap->IsEmpty() || reused.WorkBitmap->IsEmpty()) continue;
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*reused.WorkBitmap), iotest::FromBitmap(*fresh.WorkBitmap)), 0);
  }
}

// --- files the reader refuses for a reason it can name ---

// Valid files in variants a reader does not decode or decodes only in
// part, and damage it can say more of: each loads, or is refused with its
// kind and, where the row gives one, its text, whole or in part. Files
// made by tools other than ours are fixtures (tests/fixtures/variants/,
// each said below how it was made); the table is at the end of the file.
enum class TextMatch {
  None,      // the kind alone
  Whole,     // the reason's text is the row's
  Contains,  // the reason's text holds the row's
};
struct VariantRow {
  const char* name;  // letters, digits and "_": the case's name
  TIOFileType type;
  Bytes (*file)();
  TIEAbortKind kind;  // iearNone: loads without fault
  TextMatch match = TextMatch::None;
  const char* text = "";  // what completes "it ...", whole or in part
  bool warns = false;     // loads, with `kind` as its warning
};

Bytes Fixture(const std::string& name) { return iotest::ReadFileBytes(lftest::FixturePath("variants/" + name)); }

// An 8 x 4 gray DICOM picture of the given samples, native.
dicomtest::TNativeImage DicomPicture(int32_t bitsAllocated) {
  dicomtest::TNativeImage img;
  img.Width = 8;
  img.Height = 4;
  img.BitsAllocated = bitsAllocated;
  img.BitsStored = bitsAllocated;
  // As many 16-bit words as the samples take (the writer stores values of
  // more than 8 bits as words).
  const int32_t words = bitsAllocated == 8 ? 32 : std::max(1, 32 * bitsAllocated / 16);
  for (int32_t i = 0; i < words; ++i) img.Values.push_back(uint16_t(i * 2039));
  return img;
}

// The JPEG 2000 transfer syntax: a code stream of ours as the one
// fragment of the pixel data.
Bytes DicomJpeg2000() {
  const Bytes codeStream = Written(ioJ2K);
  return dicomtest::NativeFile(DicomPicture(8), "1.2.840.10008.1.2.4.90", &codeStream);
}
// dcmtk: img2dcm of an 8 x 4 gray BMP, then dcmcjpls (JPEG-LS lossless)
// or dcmcjpeg +ee (JPEG extended, processes 2 and 4).
Bytes DicomJpegLs() { return Fixture("dicom-jpeg-ls.dcm"); }
Bytes DicomJpegExtended() { return Fixture("dicom-jpeg-extended.dcm"); }
Bytes DicomOneBit() { return dicomtest::NativeFile(DicomPicture(1)); }
Bytes DicomThirtyTwoBits() { return dicomtest::NativeFile(DicomPicture(32)); }
// Rows (0028,0010) renamed to Planes (0028,0012), which says nothing here.
Bytes DicomWithoutRows() {
  Bytes b = dicomtest::NativeFile(DicomPicture(8));
  for (size_t i = 0; i + 6 <= b.size(); ++i)
    if (GetLe16(b.data() + i) == 0x28 && GetLe16(b.data() + i + 2) == 0x10 && b[i + 4] == 'U' && b[i + 5] == 'S')
      PutLe16(b.data() + i + 2, 0x12);
  return b;
}

Bytes Chars(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes PnmArbitraryMap() { return Chars("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x10\x20"); }
Bytes PnmFloatingPoint() { return Chars("PF\n1 1\n-1.0\n" + std::string(12, '\0')); }
Bytes PnmWithoutMaximum() { return Chars("P5 2 1 0\n\x10\x20"); }

// TIFF variants the reader does not decode: refused as unsupported, not as
// damage, the reason naming the variant.

// TIFF: a little-endian page of 4 x 2 gray pixels with the entries given
// (tag, type, count, value; SHORT values inline) and the strip after the
// directory.
Bytes TiffPage(std::vector<std::array<uint32_t, 4>> entries, uint32_t stripBytes) {
  const uint32_t stripAt = uint32_t(8 + 2 + 12 * (entries.size() + 4) + 4);
  for (const std::array<uint32_t, 4> e : std::vector<std::array<uint32_t, 4>>{
           {256, 4, 1, 4}, {257, 4, 1, 2}, {273, 4, 1, stripAt}, {279, 4, 1, stripBytes}})
    entries.push_back(e);
  std::sort(entries.begin(), entries.end());
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  b.resize(stripAt + stripBytes, 0x40);
  PutLe16(b.data() + 8, uint16_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = b.data() + 10 + 12 * i;
    PutLe16(e, uint16_t(entries[i][0]));
    PutLe16(e + 2, uint16_t(entries[i][1]));
    PutLe32(e + 4, entries[i][2]);
    PutLe32(e + 8, entries[i][3]);
  }
  PutLe32(b.data() + stripAt - 4, 0);
  return b;
}
// BitsPerSample, SampleFormat (339) and Compression.
Bytes TiffFloat32() { return TiffPage({{258, 3, 1, 32}, {262, 3, 1, 1}, {339, 3, 1, 3}}, 32); }
Bytes TiffFloat16() { return TiffPage({{258, 3, 1, 16}, {262, 3, 1, 1}, {339, 3, 1, 3}}, 16); }
Bytes TiffInt64() { return TiffPage({{258, 3, 1, 64}, {262, 3, 1, 1}}, 64); }
Bytes TiffZstd() { return TiffPage({{258, 3, 1, 8}, {259, 3, 1, 50000}, {262, 3, 1, 1}}, 8); }
Bytes TiffJpeg12() { return TiffPage({{258, 3, 1, 12}, {259, 3, 1, 7}, {262, 3, 1, 1}}, 64); }
// An 8-bit gray page whose entry of `tag` is given another type and count
// (its value field as it was: a LONG of 4 or 2).
Bytes TiffEntryAs(uint16_t tag, uint16_t type, uint32_t count) {
  Bytes b = TiffPage({{258, 3, 1, 8}, {262, 3, 1, 1}}, 8);
  for (size_t i = 0; i < GetLe16(b.data() + 8); ++i) {
    uint8_t* e = b.data() + 10 + 12 * i;
    if (GetLe16(e) != tag) continue;
    PutLe16(e + 2, type);
    PutLe32(e + 4, count);
  }
  return b;
}
// BigTIFF: version 43, offsets of 8 bytes, entries of 20; the same page.
Bytes BigTiff() {
  const uint16_t tags[] = {256, 257, 258, 262, 273, 279};
  const uint64_t values[] = {4, 2, 8, 1, 0, 8};
  const uint64_t stripAt = 16 + 8 + 20 * std::size(tags) + 8;
  Bytes b = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  b.resize(stripAt + 8, 0x40);
  PutLe32(b.data() + 16, uint32_t(std::size(tags)));
  for (size_t i = 0; i < std::size(tags); ++i) {
    uint8_t* e = b.data() + 24 + 20 * i;
    PutLe16(e, tags[i]);
    PutLe16(e + 2, tags[i] == 273 || tags[i] == 279 ? 16 : 3);  // LONG8 or SHORT
    PutLe32(e + 4, 1);
    PutLe32(e + 12, uint32_t(tags[i] == 273 ? stripAt : values[i]));
  }
  return b;
}

// --- damage only one format can have, with the reason its reader names ---

struct FormatDamage {
  TIOFileType type;
  const char* name;
  Bytes (*make)();
  TIEAbortKind kind;
  const char* text;
};

// The first chunk of a PNG of our writer with `type`: its offset.
size_t PngChunk(const Bytes& b, const char* type) {
  for (size_t at = 8; at + 12 <= b.size(); at += 12 + GetBe32(b.data() + at))
    if (std::equal(type, type + 4, b.begin() + std::ptrdiff_t(at + 4))) return at;
  return 0;
}

// The first marker `code` of a JPEG: the offset of its 0xFF.
size_t JpegMarker(const Bytes& b, uint8_t code) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == code) return i;
  return 0;
}

// A GIF of one 4 x 1 frame over a black-and-white table with the given
// LZW data (code size byte, sub-blocks, terminator), or with no frame.
Bytes HandGif(const Bytes& frameData) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  if (!frameData.empty()) {
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0});
    b.insert(b.end(), frameData.begin(), frameData.end());
  }
  b.push_back(0x3B);
  return b;
}

// The 4 x 1 frame of HandGif made 200 x 100: its data cannot fill it.
Bytes GifFrameBeyondItsData(size_t cut) {
  Bytes b = HandGif({2, 2, 0x4C, 0x01, 0});
  PutLe16(b.data() + 19 + 5, 200);
  PutLe16(b.data() + 19 + 7, 100);
  b.resize(b.size() - cut);
  return b;
}

// The native DICOM file of DicomFile with only `values` of its pixels in
// its pixel data element.
Bytes DicomOfValues(size_t values) {
  dicomtest::TNativeImage img;
  img.Width = 22;
  img.Height = 11;
  img.Values.assign(values, 90);
  return dicomtest::NativeFile(img);
}

// A 64 x 64 PCX of 8-bit indices: 200 bytes of picture data (one pixel
// each), then the palette behind its marker; `cut` bytes taken off the end.
Bytes PcxOfShortData(size_t cut) {
  Bytes b(128, 0);
  b[0] = 10;
  b[1] = 5;
  b[2] = 1;
  b[3] = 8;
  PutLe16(b.data() + 8, 63);
  PutLe16(b.data() + 10, 63);
  b[65] = 1;
  PutLe16(b.data() + 66, 64);
  b.insert(b.end(), 200, 5);
  b.push_back(12);
  b.insert(b.end(), 768, 0);
  b.resize(b.size() - cut);
  return b;
}

// Our icon with its image's header made 100 pixels square: the entry of
// the directory still lies inside the file.
Bytes IcoLargerThanItsImage() {
  Bytes b = Written(ioICO);
  const uint32_t image = GetLe32(b.data() + 6 + 12);
  PutLe32(b.data() + image + 4, 100);
  PutLe32(b.data() + image + 8, 200);
  return b;
}

// Our TIFF with the inline values of tags (LONGs or SHORTs of one
// element) set.
Bytes TiffWithValues(std::initializer_list<std::pair<uint16_t, uint32_t>> values) {
  Bytes b = Written(ioTIFF);
  const uint32_t ifd = GetLe32(b.data() + 4);
  for (uint16_t i = 0; i < GetLe16(b.data() + ifd); ++i) {
    uint8_t* e = b.data() + ifd + 2 + 12 * i;
    for (const auto& [tag, value] : values) {
      if (GetLe16(e) != tag) continue;
      EXPECT_EQ(GetLe32(e + 4), 1u);
      if (GetLe16(e + 2) == 3)
        PutLe16(e + 8, uint16_t(value));
      else
        PutLe32(e + 8, value);
    }
  }
  return b;
}

Bytes Cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

const FormatDamage kFormatDamage[] = {
    {ioBMP, "bmp_info_header_of_8_bytes",
     [] {
       Bytes b = Written(ioBMP);
       PutLe32(b.data() + 14, 8);
       return b;
     },
     iearDamaged, "an info header of 8 bytes"},
    {ioBMP, "bmp_embedded_jpeg",
     [] {
       Bytes b = Written(ioBMP);
       PutLe16(b.data() + 28, 0);  // the bit count such a bitmap has
       PutLe32(b.data() + 30, 4);
       return b;
     },
     iearUnsupported, "holds a JPEG inside the bitmap"},
    {ioPNG, "png_ihdr_checksum",
     [] {
       Bytes b = Written(ioPNG);
       b[29] ^= 1;
       return b;
     },
     iearDamaged, "a wrong checksum in its IHDR chunk"},
    {ioPNG, "png_idat_checksum",
     [] {
       Bytes b = Written(ioPNG);
       const size_t idat = PngChunk(b, "IDAT");
       b[idat + 8 + GetBe32(b.data() + idat)] ^= 1;
       return b;
     },
     iearDamaged, "a wrong checksum in its IDAT chunk"},
    {ioJPEG, "jpeg_12_bit_samples",
     [] {
       Bytes b = Written(ioJPEG);
       b[JpegMarker(b, 0xC0) + 4] = 12;
       return b;
     },
     iearUnsupported, "has 12-bit samples"},
    {ioJPEG, "jpeg_huffman_table",
     [] {
       Bytes b = Written(ioJPEG);
       b[JpegMarker(b, 0xC4) + 5] = 0xFF;
       return b;
     },
     iearDamaged, "has a bad Huffman table"},
    // Codes of 14 bits: no decoder reads them.
    {ioGIF, "gif_code_size_13",
     [] {
       return HandGif({13, 2, 0xCC, 0x01, 0});
     },
     iearDamaged, "bad LZW data in frame 1"},
    {ioGIF, "gif_without_a_frame", [] { return HandGif({}); }, iearDamaged, "no frame"},
    // The screen and the frame 0 pixels wide: a whole file of no picture.
    {ioGIF, "gif_of_no_width",
     [] {
       Bytes b = HandGif({2, 2, 0x4C, 0x01, 0});
       PutLe16(b.data() + 6, 0);
       PutLe16(b.data() + 19 + 5, 0);
       return b;
     },
     iearDamaged, "has a frame of no pixels"},
    // Data too short for the picture: a whole file (its end where its
    // structure puts it) contradicts itself; a file that ends before what
    // it states is incomplete.
    {ioGIF, "gif_frame_beyond_its_whole_data", [] { return GifFrameBeyondItsData(0); }, iearDamaged,
     "has too little data for frame 1"},
    {ioGIF, "gif_frame_beyond_its_cut_data", [] { return GifFrameBeyondItsData(2); }, iearTruncated, ""},
    {ioDICOM, "dicom_pixel_data_element_too_short", [] { return DicomOfValues(200); }, iearDamaged,
     "has too little pixel data for its Rows and Columns"},
    {ioDICOM, "dicom_pixel_data_element_empty", [] { return DicomOfValues(0); }, iearDamaged,
     "has too little pixel data for its Rows and Columns"},
    {ioDICOM, "dicom_cut_inside_its_pixel_data", [] { return Cut(DicomOfValues(242), 42); }, iearTruncated, ""},
    {ioDICOM, "dicom_cut_near_the_start_of_its_pixel_data", [] { return Cut(DicomOfValues(242), 240); }, iearTruncated,
     ""},
    {ioPCX, "pcx_short_data_before_its_palette", [] { return PcxOfShortData(0); }, iearDamaged,
     "has too little picture data for its window"},
    {ioPCX, "pcx_cut_in_its_palette", [] { return PcxOfShortData(100); }, iearTruncated, ""},
    {ioICO, "ico_image_larger_than_its_entry", &IcoLargerThanItsImage, iearDamaged,
     "has an image larger than its data"},
    {ioICO, "ico_cut_inside_its_image", [] { return Cut(Written(ioICO), 10); }, iearTruncated, ""},
    {ioTGA, "tga_rows_beyond_the_data_before_its_footer",
     [] {
       Bytes b = Written(ioTGA);
       PutLe16(b.data() + 14, 44);
       return b;
     },
     iearDamaged, "has too little pixel data for its size"},
    {ioTGA, "tga_colour_map_beyond_the_data_before_its_footer",
     [] {
       Bytes b = Written(ioTGA);
       b[1] = 1;
       PutLe16(b.data() + 5, 60000);
       b[7] = 24;
       return b;
     },
     iearDamaged, "has a colour map longer than its data"},
    // One strip of 200 rows whose 11 rows of data cannot justify them (in a
    // file large enough for the page), one of 2000 rows that the whole file
    // cannot, and a strip whose count runs past the file.
    {ioTIFF, "tiff_strip_shorter_than_its_rows",
     [] {
       Bytes b = TiffWithValues({{257, 200}, {278, 200}});
       b.resize(b.size() + 2000, 0);
       return b;
     },
     iearDamaged, "has too little pixel data for its width and length"},
    {ioTIFF, "tiff_page_beyond_its_file",
     [] {
       return TiffWithValues({{257, 2000}, {278, 2000}});
     },
     iearDamaged, "has too little pixel data for its width and length"},
    {ioTIFF, "tiff_strip_past_the_end_of_the_file",
     [] {
       return TiffWithValues({{279, 1 << 20}});
     },
     iearTruncated, ""},
    {ioTGA, "tga_cut_inside_its_rows",
     [] {
       const Bytes b = Written(ioTGA);
       return Bytes(b.begin(), b.begin() + 400);
     },
     iearTruncated, ""},
    // A size that is no size: a sign before it, a type or a count the
    // format does not give it (libtiff refuses the same).
    {ioPXM, "pnm_of_negative_size", [] { return Chars("P6 -1 -1 255\n" + std::string(3, '\0')); }, iearDamaged,
     "states no picture size"},
    {ioTIFF, "tiff_width_as_a_rational", [] { return TiffEntryAs(256, 5, 1); }, iearDamaged,
     "has its ImageWidth as RATIONAL, where the format asks for SHORT or LONG"},
    {ioTIFF, "tiff_length_of_two_values", [] { return TiffEntryAs(257, 4, 2); }, iearDamaged,
     "has 2 values for its ImageLength"},
};

class FormatDamageTable : public ::testing::TestWithParam<FormatDamage> {
 protected:
  void SetUp() override { BuildFileFormatRegistry(); }
};

TEST_P(FormatDamageTable, RefusedWithItsReason) {
  const FormatDamage& d = GetParam();
  const Loaded l = Load(d.make(), d.type);
  EXPECT_TRUE(l.aborting);
  EXPECT_EQ(l.kind, d.kind) << KindName(l.kind);
  EXPECT_EQ(l.text, d.text);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatDamageTable, ::testing::ValuesIn(kFormatDamage),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTable, ::testing::ValuesIn(kCodecRows), [](const auto& info) {
  // Formats sharing a fuzz target (JP2 and its bare code stream) are told
  // apart by their file type.
  const std::string name = info.param.fuzzTarget;
  const bool shared = std::count_if(std::begin(kCodecRows), std::end(kCodecRows),
                                    [&](const CodecRow& r) { return name == r.fuzzTarget; }) > 1;
  return shared ? name + "_" + std::to_string(int(info.param.type)) : name;
});

// --- variants a reader does not read, and damage it names ---

// A PSD of our writer with the 16-bit header field at `at` changed.
Bytes PsdHeaderWith(size_t at, uint16_t value) {
  Bytes b = Written(ioPSD);
  PutBe16(b.data() + at, value);
  return b;
}

// A PSD of our writer whose merged picture names another compression (the
// word after the header and the three sections that carry their lengths).
Bytes PsdMergedCompression(uint16_t compression) {
  Bytes b = Written(ioPSD);
  size_t at = 26;
  for (int i = 0; i < 3; ++i) at += 4 + GetBe32(b.data() + at);
  PutBe16(b.data() + at, compression);
  return b;
}

// The rectangle of EmfRectangle, then a record that breaks the file.
Bytes EmfTextPastItsEnd() {
  return mftest::EmfBuilder(40, 30)
      .Rec(43, {10, 7, 30, 22})
      .Raw(84, mftest::ExtTextOutW(2, 2, "Hi", 40))  // claims 40 characters, holds 2
      .Finish();
}
Bytes EmfPathFilledInItsBracket() {
  return mftest::EmfBuilder(40, 30)
      .Rec(43, {10, 7, 30, 22})
      .Rec(59, {})            // BEGINPATH
      .Rec(27, {0, 0})        // MOVETOEX
      .Rec(54, {40, 30})      // LINETO
      .Rec(62, {0, 0, 0, 0})  // FILLPATH before the bracket is closed
      .Rec(60, {})            // ENDPATH
      .Finish();
}

struct NamedRefusal {
  const char* name;
  TIOFileType type;
  Bytes (*file)();
  TIEAbortKind kind;
  const char* text;  // a part of the reason's text
};

const NamedRefusal kNamedRefusals[] = {
    // PSD, PCX, TGA, ICO, WBMP and metafiles.
    {"Psd32Bit", ioPSD, [] { return PsdHeaderWith(22, 32); }, iearUnsupported, "uses 32-bit samples"},
    {"Psb", ioPSD, [] { return PsdHeaderWith(4, 2); }, iearUnsupported, "large document (PSB)"},
    {"PsdMultichannel", ioPSD, [] { return PsdHeaderWith(24, 7); }, iearUnsupported, "multichannel"},
    {"PsdZip", ioPSD, [] { return PsdMergedCompression(2); }, iearUnsupported, "ZIP"},
    {"PsdZipPredicted", ioPSD, [] { return PsdMergedCompression(3); }, iearUnsupported,
     "ZIP-compressed pixels with prediction"},
    {"PsdCompression65535", ioPSD, [] { return PsdMergedCompression(0xFFFF); }, iearDamaged, "compression"},
    {"PcxTwoPlanes", ioPCX,
     [] {
       Bytes b = Written(ioPCX);
       b[65] = 2;
       return b;
     },
     iearUnsupported, "2 planes of 8-bit"},
    {"TgaHuffman", ioTGA,
     [] {
       Bytes b = Written(ioTGA);
       b[2] = 32;
       return b;
     },
     iearUnsupported, "Huffman"},
    {"Tga15Bit", ioTGA,
     [] {
       Bytes b = Written(ioTGA);
       b[16] = 15;
       return b;
     },
     iearUnsupported, "15-bit"},
    {"IcoCompressedBitmap", ioICO,
     [] {
       Bytes b = Written(ioICO);
       PutLe32(b.data() + GetLe32(b.data() + 6 + 12) + 16, 1);  // BI_RLE8
       return b;
     },
     iearUnsupported, "compressed"},
    {"IcoBitCount3", ioICO,
     [] {
       Bytes b = Written(ioICO);
       PutLe16(b.data() + GetLe32(b.data() + 6 + 12) + 14, 3);
       return b;
     },
     iearDamaged, "has an image of a bit count of 3"},
    {"IcoImageHeaderOf20Bytes", ioICO,
     [] {
       Bytes b = Written(ioICO);
       PutLe32(b.data() + GetLe32(b.data() + 6 + 12), 20);
       return b;
     },
     iearDamaged, "has an image header of 20 bytes"},
    // Files without their signature, read as their format all the same.
    {"GifWithoutItsSignature", ioGIF,
     [] {
       Bytes b = Written(ioGIF);
       b[0] = 'X';
       return b;
     },
     iearDamaged, "has no GIF signature"},
    {"JpegWithoutAStartOfImage", ioJPEG,
     [] {
       Bytes b = Written(ioJPEG);
       b[1] = 0;
       return b;
     },
     iearDamaged, "has no start of image"},
    {"JpegStartOfImageWithoutAMarker", ioJPEG,
     [] {
       Bytes b = Written(ioJPEG);
       b[2] = 0;
       return b;
     },
     iearDamaged, "has a start of image that no marker follows (FF D8 is followed by 00, not by FF)"},
    {"IcoWithoutADirectory", ioICO,
     [] {
       Bytes b = Written(ioICO);
       PutLe16(b.data() + 2, 7);
       return b;
     },
     iearDamaged, "has no icon directory"},
    {"IcoOfAnEmptyDirectory", ioICO,
     [] {
       Bytes b = Written(ioICO);
       PutLe16(b.data() + 4, 0);
       return b;
     },
     iearDamaged, "has an empty directory"},
    {"WbmpType1", ioWBMP,
     [] {
       Bytes b = Written(ioWBMP);
       b[0] = 1;
       return b;
     },
     iearDamaged, "has type 1, where only type 0 is defined"},
    {"EmfTextPastItsEnd", ioEMF, &EmfTextPastItsEnd, iearDamaged, "text record"},
    {"EmfPathFilledInItsBracket", ioEMF, &EmfPathFilledInItsBracket, iearDamaged, "path records out of order"},
    {"WmfWithoutASize", ioWMF,
     [] {
       return mftest::WmfBuilder().Rec(0x041B, {30, 40, 0, 0}).Finish(false, 0, 0);
     },
     iearUnsupported, "states no picture size"},
    // Refusals that once gave their kind alone.
    {"PcxWithoutItsSignature", ioPCX,
     [] {
       Bytes b = Written(ioPCX);
       b[0] = 0;
       return b;
     },
     iearDamaged, "has no PCX signature"},
    {"WbmpHeaderNumberOfFiveBytes", ioWBMP, [] { return Bytes{0, 0, 0x81, 0x80, 0x80, 0x80, 0x01, 1, 0}; }, iearDamaged,
     "has a header number longer than four bytes"},
    {"EmfWithoutItsSignature", ioEMF,
     [] {
       Bytes b = EmfFile();
       b[40] = 'X';
       return b;
     },
     iearDamaged, "has no enhanced metafile signature"},
    {"RawWithoutASignature", ioRAW, [] { return Bytes(64, 0); }, iearDamaged, "has no camera raw file's signature"},
    {"RawTiffStub", ioRAW,
     [] {
       Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
       b.resize(70, 0);
       return b;
     },
     iearDamaged, "holds no camera data the raw decoder recognises"},
    {"RawStubOfACameraSignature", ioRAW,
     [] {
       Bytes b = Chars("FUJIFILMCCD-RAW 0201FF383501");
       b.resize(128, 0);
       return b;
     },
     iearDamaged, "holds no camera data the raw decoder recognises"},
    {"PngSidesPastTheLimit", ioPNG, [] { return PngHuge(Written(ioPNG), 2000000); }, iearTooLarge,
     "it is 2000000 x 2000000 pixels"},
    {"TiffSidesPastTheLimit", ioTIFF, [] { return TiffHuge(Written(ioTIFF), 0xFFFFFFFF); }, iearTooLarge,
     "it is 4294967295 x 4294967295 pixels"},
};

using NamedRefusals = RegistryTest<NamedRefusal>;

TEST_P(NamedRefusals, AbortWithTheirKindAndWhy) {
  const NamedRefusal& c = GetParam();
  if (!FindCodec(c.type)->CanRead()) GTEST_SKIP() << "no player installed in this build";
  const Bytes file = c.file();
  TViruzIvIO io;
  TIEMemStream s(file.data(), int64_t(file.size()));
  io.LoadFromStreamFormat(s, c.type);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), c.kind) << KindName(io.AbortReason.Kind());
  EXPECT_NE(io.AbortReason.Text().find(c.text), std::string::npos) << io.AbortReason.Text();
}

INSTANTIATE_TEST_SUITE_P(Variants, NamedRefusals, ::testing::ValuesIn(kNamedRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- variants of one format: each loads or gives its reason (VariantRow) ---

namespace {

// JPEG 2000. Our writer's files edited to what it does not write: CMYK
// (its opacity made the fourth colour), a colour space that needs more
// channels than the file has, and a size marker whose tiles outnumber the
// tile-parts in a code stream that ends properly (the tiles present load,
// incomplete, unless the tiles declared cost the decoder far more than
// the file could fill).
Bytes J2000Cmyk() {
  auto picture = iotest::TestPicture(23, 11, ie24RGB, 256, true);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  TMemoryStream s;
  io.SaveToStream(s, ioJP2);
  return jp2test::CmykFromRgba(Bytes(s.Memory(), s.Memory() + s.GetSize()));
}
Bytes J2000CmykOfThreeChannels() { return jp2test::WithColourSpace(Written(ioJP2), 12); }
Bytes J2000TilesWithoutData() {
  Bytes b = Written(ioJ2K);    // 23 x 11 in one tile: now two tiles, the second without data
  PutBe32(b.data() + 24, 12);  // the tile width
  return b;
}
Bytes J2000MoreTilesThanData() {
  return iotest::ReadFileBytes(lftest::FixturePath("bounds/j2k-19564-tiles-128-bytes.j2k"));
}

const VariantRow kVariantRows[] = {
    // DICOM and PNM: refused, the text whole.
    {"DicomJpeg2000", ioDICOM, &DicomJpeg2000, iearUnsupported, TextMatch::Whole, "uses transfer syntax JPEG 2000"},
    {"DicomJpegLs", ioDICOM, &DicomJpegLs, iearUnsupported, TextMatch::Whole, "uses transfer syntax JPEG-LS"},
    {"DicomJpegExtended", ioDICOM, &DicomJpegExtended, iearUnsupported, TextMatch::Whole,
     "uses transfer syntax JPEG Extended"},
    {"DicomOneBit", ioDICOM, &DicomOneBit, iearUnsupported, TextMatch::Whole, "uses 1-bit samples"},
    {"DicomThirtyTwoBits", ioDICOM, &DicomThirtyTwoBits, iearUnsupported, TextMatch::Whole, "uses 32-bit samples"},
    {"DicomWithoutRows", ioDICOM, &DicomWithoutRows, iearDamaged, TextMatch::Whole, "has no Rows attribute"},
    {"PnmArbitraryMap", ioPXM, &PnmArbitraryMap, iearUnsupported, TextMatch::Whole, "is a PAM file (P7)"},
    {"PnmFloatingPoint", ioPXM, &PnmFloatingPoint, iearUnsupported, TextMatch::Whole,
     "holds floating-point samples (PFM)"},
    {"PnmWithoutMaximum", ioPXM, &PnmWithoutMaximum, iearDamaged, TextMatch::Whole, "states no maximum sample value"},
    // TIFF: refused, the text naming the variant.
    {"TiffFloat32", ioTIFF, &TiffFloat32, iearUnsupported, TextMatch::Contains, "32-bit floating-point"},
    {"TiffFloat16", ioTIFF, &TiffFloat16, iearUnsupported, TextMatch::Contains, "16-bit floating-point"},
    {"TiffInt64", ioTIFF, &TiffInt64, iearUnsupported, TextMatch::Contains, "64-bit samples"},
    {"TiffZstd", ioTIFF, &TiffZstd, iearUnsupported, TextMatch::Contains, "Zstandard"},
    {"TiffJpeg12", ioTIFF, &TiffJpeg12, iearUnsupported, TextMatch::Contains, "JPEG compression of 12-bit samples"},
    {"BigTiff", ioTIFF, &BigTiff, iearUnsupported, TextMatch::Contains, "BigTIFF"},
    // A width of an integer type beside SHORT and LONG, as libtiff takes it.
    {"TiffWidthAsSShort", ioTIFF, [] { return TiffEntryAs(256, 8, 1); }, iearNone},
    // Formats written but not read: the content says which.
    {"PostScriptOfOurs", ioPS, [] { return Written(ioPS); }, iearUnsupported, TextMatch::Whole,
     "is a PostScript document, which Lumaforge writes but does not read"},
    {"PdfOfOurs", ioPDF, [] { return Written(ioPDF); }, iearUnsupported, TextMatch::Whole,
     "is a PDF document, which Lumaforge writes but does not read"},
    // JPEG 2000: the outcome alone.
    {"J2000Cmyk", ioJP2, &J2000Cmyk, iearNone},
    {"J2000CmykOfThreeChannels", ioJP2, &J2000CmykOfThreeChannels, iearDamaged},
    {"J2000TilesWithoutData", ioJ2K, &J2000TilesWithoutData, iearTruncated, TextMatch::None, "", true},
    {"J2000MoreTilesThanData", ioJ2K, &J2000MoreTilesThanData, iearDamaged, TextMatch::Contains, "far more tiles"},
};

using VariantTable = RegistryTest<VariantRow>;

TEST_P(VariantTable, LoadsOrGivesItsReason) {
  const VariantRow& row = GetParam();
  const Bytes file = row.file();
  ASSERT_FALSE(file.empty());
  const Loaded l = Load(file, row.type);
  EXPECT_EQ(l.aborting, row.kind != iearNone && !row.warns);
  EXPECT_EQ(KindName(l.kind), std::string(KindName(row.kind)));
  if (row.kind == iearNone || row.warns) {
    EXPECT_GT(l.pixels.width, 0);
  }
  if (row.match == TextMatch::None) return;
  if (row.match == TextMatch::Whole) {
    EXPECT_EQ(l.text, row.text);
  } else {
    EXPECT_NE(l.text.find(row.text), std::string::npos) << l.text;
  }
  // The editor's sentence names it.
  EXPECT_NE(l.sentence.find(row.text), std::string::npos) << l.sentence;
}

// Without a type the content finds the same reader, and so the same
// reason: from a stream, and from a file whose name no format claims
// (BigTIFF's .btf), by name and by content first.
TEST_P(VariantTable, TheContentFindsTheReaderThatNamesIt) {
  const VariantRow& row = GetParam();
  const Bytes file = row.file();
  lftest::ScratchDir dir;
  const std::string path = (dir / "variant.btf").string();
  iotest::WriteFileBytes(path, file);
  TIEMemStream stream(file.data(), int64_t(file.size()));
  const struct {
    const char* name;
    std::function<void(TViruzIvIO&)> load;
  } paths[] = {
      {"stream", [&](TViruzIvIO& io) { io.LoadFromStream(stream); }},
      {"file", [&](TViruzIvIO& io) { io.LoadFromFile(path); }},
      {"file_by_content", [&](TViruzIvIO& io) { io.LoadFromFileAuto(path); }},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    stream.SetPosition(0);
    TViruzIvIO io;
    p.load(io);
    EXPECT_EQ(bool(io.Aborting), row.kind != iearNone && !row.warns);
    EXPECT_EQ(KindName(io.AbortReason.Kind()), std::string(KindName(row.kind)));
    if (row.kind == iearNone || row.warns) {
      EXPECT_EQ(io.Params->FileType, row.type);
    } else if (row.match != TextMatch::None) {
      EXPECT_NE(io.AbortReason.Text().find(row.text), std::string::npos) << io.AbortReason.Text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTable, ::testing::ValuesIn(kVariantRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
