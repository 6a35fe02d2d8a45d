/*
 * Exercises the PCX and DCX readers and writers on in-memory streams, then against the netpbm
 * tools and through TViruzIvIO. The Read and Write helpers run ReadPcx and WritePcx with a fresh
 * progress object, and the tests judge the result by its aborting flag, the header bytes and the
 * decoded pixels. Damaged input is made by patching a file that Write has just produced, so each
 * case differs from a readable one in a known place. The DCX tests give each page its own width,
 * which lets PageWidth tell which page was loaded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imageio/byteorder.h"
#include "imageio/codecs/pcx/pcxfilt.h"
#include "imageio/imagecount.h"
#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

struct Result {
  bool aborting = false;
  iotest::Rgba pixels;
  TIEPixelFormat format = ieNoFormat;
};

// The caller's params are passed through so that a test can look at what the reader stored there.
// A refused file may leave the bitmap empty, and then pixels keeps its default value and format is
// whatever the bitmap reports.
Result Read(const Bytes& file, TIOParamsVals& params) {
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIEBitmap bitmap;
  iotest::TestProgress progress;
  ReadPcx(s, bitmap, params, 0, progress, false);
  Result r;
  r.aborting = progress.aborting;
  r.format = bitmap.PixelFormat;
  if (!bitmap.IsEmpty()) r.pixels = iotest::FromBitmap(bitmap);
  return r;
}

Result Read(const Bytes& file) {
  TIOParamsVals params;
  return Read(file, params);
}

// Bits and samples select the layout: 8 and 3 give true colour, 8, 4 or 1 with one sample give an
// indexed or bilevel file. An aborted write is recorded as a failure but the bytes are returned
// all the same, so callers check the size before they index into it.
Bytes Write(TIEBitmap& bitmap, int32_t bitsPerSample, int32_t samplesPerPixel, uint8_t compression) {
  TMemoryStream s;
  TIOParamsVals params;
  params.BitsPerSample = bitsPerSample;
  params.SamplesPerPixel = samplesPerPixel;
  params.PCX_Compression = compression;
  iotest::TestProgress progress;
  WritePcx(s, bitmap, params, progress);
  EXPECT_FALSE(progress.aborting);
  return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

// A picture of `colors` colours (at most 5) with an odd width.
std::unique_ptr<TIEBitmap> FewColours(int32_t colors, int32_t w = 29, int32_t h = 7) {
  static const TRGB kColours[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 200, 0}, {90, 10, 250}};
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  // Bands three pixels wide move by one colour from row to row. With 5 colours, x = 7 and y = 2
  // give 7 / 3 + 2 = 4, the last entry. A count above 5 would index past the table, and 0 would
  // divide by zero.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) b->SetPixelRGB(x, y, kColours[(x / 3 + y) % colors]);
  return b;
}

void WritePpm(const std::filesystem::path& p, const iotest::Rgba& img) {
  const std::string head = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
  Bytes b(head.begin(), head.end());
  // The pixels hold four bytes each and P6 wants three, so the fourth is dropped.
  for (size_t i = 0; i < img.px.size(); i += 4) b.insert(b.end(), img.px.begin() + i, img.px.begin() + i + 3);
  iotest::WriteFileBytes(p, b);
}

TEST(Pcx, RunLengthRows) {
  struct Case {
    Bytes samples;
    int32_t first, step;
    Bytes coded;
  } cases[] = {
      {Bytes(70, 5), 0, 1, {0xFF, 5, 0xC7, 5}},  // a run of 70: 63 and 7
      {{200}, 0, 1, {0xC1, 200, 0}},             // a byte of 192 or more is always a run; odd count padded
      {{1, 2, 3, 4, 5, 6}, 1, 3, {2, 5}},        // every third sample from the second
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    // The count is the number of samples left from first on, divided by step and rounded up. For
    // six samples, first 1 and step 3 it is (6 - 1 + 3 - 1) / 3 = 2, the samples at 1 and 4, which
    // are 2 and 5.
    PcxEncodeRow(out, c.samples.data(),
                 int32_t((c.samples.size() - size_t(c.first) + size_t(c.step) - 1) / size_t(c.step)), c.first, c.step);
    EXPECT_EQ(out, c.coded);
  }
}

// Header byte 3 holds the bits per pixel of one plane and byte 65 the number of planes, so true
// colour is stored as 8 bits in 3 planes. The 31 and 29 pixel widths are odd, which makes the even
// line length a real check.
TEST(Pcx, WriterRoundTripsThroughOurReader) {
  struct Case {
    int32_t colours, bits, samples;
    uint8_t compression;
    int32_t headerBits, planes;
  } cases[] = {{256, 8, 3, 1, 8, 3}, {256, 8, 3, 0, 8, 3}, {5, 8, 1, 1, 8, 1},
               {5, 4, 1, 1, 4, 1},   {2, 1, 1, 1, 1, 1},   {2, 1, 1, 0, 1, 1}};
  for (const Case& c : cases) {
    // 256 stands for the gradient, since FewColours has only five colours to give.
    auto picture = c.colours == 256 ? iotest::Gradient(31, 9) : FewColours(c.colours);
    const iotest::Rgba want = iotest::FromBitmap(*picture);
    const Bytes file = Write(*picture, c.bits, c.samples, c.compression);
    ASSERT_GE(file.size(), 128u);
    EXPECT_EQ(file[3], c.headerBits);
    EXPECT_EQ(file[65], c.planes);
    EXPECT_EQ(GetLe16(file.data() + 66) % 2, 0);  // bytes per line always even
    const Result r = Read(file);
    EXPECT_FALSE(r.aborting);
    // Only the one-bit file comes back as ie1g; the indexed files are expanded to ie24RGB by the
    // reader.
    EXPECT_EQ(r.format, c.bits == 1 ? ie1g : ie24RGB);
    EXPECT_EQ(iotest::CountDifferent(r.pixels, want), 0) << c.bits << " " << int(c.compression);
  }
}

TEST(Pcx, HeaderParameters) {
  auto picture = FewColours(2);
  Bytes file = Write(*picture, 8, 3, 1);
  // Only the horizontal field is cleared, yet both resolutions must come out as the defaults.
  PutLe16(file.data() + 12, 0);  // no resolution
  TIOParamsVals params;
  EXPECT_FALSE(Read(file, params).aborting);
  EXPECT_EQ(params.DpiX, DefaultDpiX);
  EXPECT_EQ(params.DpiY, DefaultDpiY);
  EXPECT_EQ(params.Width, 29);
  EXPECT_EQ(params.Height, 7);
  EXPECT_EQ(params.PCX_Version, 5);
}

// Damaged and unsupported headers: refused before anything is allocated,
// or decoded as far as the data go.
TEST(Pcx, DamagedFiles) {
  auto picture = iotest::Gradient(31, 9);
  const Bytes valid = Write(*picture, 8, 3, 1);
  const Bytes indexed = Write(*FewColours(5), 8, 1, 1);
  // Both helpers take the bytes by value, so the valid file stays unchanged and calls can be
  // nested. Setting offset 4 to 1 and offset 8 to 0 gives a width of 0 - 1 + 1 = 0.
  auto with = [](Bytes b, size_t at, uint16_t v) {
    PutLe16(b.data() + at, v);
    return b;
  };
  auto withByte = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // With keepsRows false it is enough that the reader aborts. A 31 pixel plane needs 31 bytes per
  // line, so 16 is too few, and 300 bytes leave 172 after the header where the palette with its
  // marker takes 769.
  struct Case {
    const char* name;
    Bytes file;
    bool keepsRows;
  } cases[] = {
      {"window of no pixels", with(with(valid, 4, 1), 8, 0), false},
      {"window start past its end", with(with(valid, 4, 40), 8, 30), false},
      {"bytes per line shorter than the plane", with(valid, 66, 16), false},
      {"two bits per pixel", withByte(valid, 3, 2), false},
      {"two planes", withByte(valid, 65, 2), false},
      {"nine bits per pixel", withByte(valid, 3, 9), false},
      {"encoding 2", withByte(valid, 2, 2), false},
      {"8-bit file too small for its palette", Bytes(indexed.begin(), indexed.begin() + 300), false},
      {"data ending early", Bytes(valid.begin(), valid.end() - 100), true},
  };
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  for (const Case& c : cases) {
    const Result r = Read(c.file);
    EXPECT_TRUE(r.aborting) << c.name;
    if (!c.keepsRows) continue;
    // The comparison below reads a whole row of want.width pixels from the result, so a wrong
    // width has to stop the test here.
    ASSERT_EQ(r.pixels.width, want.width) << c.name;
    // The first row decoded, the last one zero.
    EXPECT_TRUE(std::equal(want.px.begin(), want.px.begin() + want.width * 4, r.pixels.px.begin())) << c.name;
    EXPECT_EQ(r.pixels.At(0, want.height - 1)[0], 0) << c.name;
  }
}

TEST(Pcx, RunCrossingThePlaneRowIsSplit) {
  // 3 x 2 pixels, 1 plane of 8 bits, 4 bytes per line: one run of 8 fills both rows.
  Bytes file(128, 0);
  // Signature 10, version 5, run-length coding, 8 bits per pixel and one plane.
  file[0] = 10, file[1] = 5, file[2] = 1, file[3] = 8, file[65] = 1;
  // The window fields hold the last column and row, so 2 and 1 mean 3 x 2 pixels when the start is
  // 0, 0.
  PutLe16(file.data() + 8, 2);
  PutLe16(file.data() + 10, 1);
  PutLe16(file.data() + 66, 4);
  // 0xC8 is 0xC0 plus a count of 8, which is 2 rows of 4 bytes; the fourth byte of each row is
  // padding.
  file.insert(file.end(), {0xC8, 7});
  // The byte 12 announces the 256-colour palette that ends the file. Entry i is the gray i, so a
  // decoded index of 7 shows as the level 7.
  file.push_back(12);
  for (int i = 0; i < 256; ++i) file.insert(file.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  const Result r = Read(file);
  EXPECT_FALSE(r.aborting);
  // The last visible pixel of the second row is byte 4 + 2 = 6 of the run, so it is right only if
  // the run carries on into that row.
  EXPECT_EQ(r.pixels.At(2, 1)[0], 7);
}

// The image data are read a block at a time: rows that span several
// blocks decode as written, and data far beyond the rows are never held.
TEST(Pcx, DataAreReadABlockAtATime) {
  auto picture = iotest::Gradient(300, 200);
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  for (const uint8_t compression : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(compression));
    Bytes file = Write(*picture, 8, 3, compression);
    // The rows take 300 x 200 x 3 = 180000 bytes before coding, and 16 MiB of zeros follow them.
    // The file is built before the measured call, so a reader that copied all of it would pass the
    // 2 MiB limit.
    file.resize(file.size() + (16 << 20), 0);
    Result r;
    iotest::ExpectHeapPeakBelow(2 << 20, [&] { r = Read(file); });
    EXPECT_FALSE(r.aborting);
    EXPECT_EQ(iotest::CountDifferent(r.pixels, want), 0);
  }
}

class PcxTools : public ::testing::Test {
 protected:
  void SetUp() override {
    IOTEST_REQUIRE_TOOL("ppmtopcx");
    IOTEST_REQUIRE_TOOL("pcxtoppm");
  }
  lftest::ScratchDir scratch_;
  std::string Path(const char* name) { return (scratch_ / name).string(); }
};

// The options make the tool store the picture in different layouts, so only the pixels are
// compared and not the format. The file names are reused by each case, hence the assertion that
// the tool succeeded before its output is read.
TEST_F(PcxTools, WeReadWhatPpmtopcxWrites) {
  struct Case {
    const char* options;
    int32_t colours;
  } cases[] = {{"-24bit", 256}, {"-8bit", 5}, {"-packed", 5}, {"-planes 4", 5}, {"", 2}};
  for (const Case& c : cases) {
    auto picture = c.colours == 256 ? iotest::Gradient(31, 9) : FewColours(c.colours);
    const iotest::Rgba want = iotest::FromBitmap(*picture);
    WritePpm(Path("in.ppm"), want);
    ASSERT_TRUE(iotest::Run("ppmtopcx " + std::string(c.options) + " " + Path("in.ppm") + " > " + Path("in.pcx")));
    const Result r = Read(iotest::ReadFileBytes(Path("in.pcx")));
    EXPECT_FALSE(r.aborting) << c.options;
    EXPECT_EQ(iotest::CountDifferent(r.pixels, want), 0) << c.options;
  }
}

TEST_F(PcxTools, PcxtoppmReadsWhatWeWrite) {
  struct Case {
    int32_t colours, bits, samples;
    uint8_t compression;
  } cases[] = {{256, 8, 3, 1}, {5, 8, 1, 1}, {5, 4, 1, 1}, {2, 1, 1, 1}};  // pcxtoppm reads coded files only
  for (const Case& c : cases) {
    auto picture = c.colours == 256 ? iotest::Gradient(31, 9) : FewColours(c.colours);
    iotest::WriteFileBytes(Path("out.pcx"), Write(*picture, c.bits, c.samples, c.compression));
    // pamtopam turns the tool's output into PAM, the one form ReadPam takes, whichever netpbm type
    // pcxtoppm chose.
    ASSERT_TRUE(iotest::Run("pcxtoppm " + Path("out.pcx") + " | pamtopam > " + Path("out.pam")));
    EXPECT_EQ(iotest::CountDifferent(iotest::ReadPam(Path("out.pam")), iotest::FromBitmap(*picture)), 0)
        << c.bits << " " << int(c.compression);
  }
}

// --- DCX ---

// Inserts a page of `width` x 3 before page `at`; false when it fails.
bool Insert(TMemoryStream& dcx, int32_t width, int32_t at) {
  auto picture = iotest::Gradient(width, 3);
  TIOParamsVals params;
  params.DCX_ImageIndex = at;
  iotest::TestProgress progress;
  // The stream is left wherever the last call stopped, and the DCX table is at its start, so it is
  // rewound before each write.
  dcx.SetPosition(0);
  WriteDcx(dcx, *picture, params, progress);
  return !progress.aborting;
}

// Returns -1 when the load aborts. The reader may correct the index it was given, and indexAfter
// receives the value it left in params.
int32_t PageWidth(TMemoryStream& dcx, int32_t index, int32_t* indexAfter = nullptr) {
  TIEBitmap bitmap;
  TIOParamsVals params;
  params.DCX_ImageIndex = index;
  iotest::TestProgress progress;
  dcx.SetPosition(0);
  ReadDcx(dcx, bitmap, params, progress, false);
  if (indexAfter) *indexAfter = params.DCX_ImageIndex;
  return progress.aborting ? -1 : bitmap.Width;
}

TEST(Dcx, PagesAreInsertedBeforeTheIndex) {
  TMemoryStream dcx;
  ASSERT_TRUE(Insert(dcx, 10, 0));  // empty stream: one page
  ASSERT_TRUE(Insert(dcx, 30, 1));  // appended
  ASSERT_TRUE(Insert(dcx, 20, 1));  // between them
  dcx.SetPosition(0);
  EXPECT_TRUE(IsDcxStream(dcx));
  // Counting is done twice over the same start: the position must still be 0 afterwards, so that a
  // caller can go on to load a page.
  EXPECT_EQ(DcxImageCount(dcx), 3);
  EXPECT_EQ(dcx.Position(), 0);
  EXPECT_EQ(PageWidth(dcx, 0), 10);
  EXPECT_EQ(PageWidth(dcx, 1), 20);
  EXPECT_EQ(PageWidth(dcx, 2), 30);
  int32_t index = 0;
  EXPECT_EQ(PageWidth(dcx, 7, &index), 30);  // past the last page: the last page
  EXPECT_EQ(index, 2);
}

TEST(Dcx, RefusedWritesLeaveTheStreamAsItWas) {
  TMemoryStream dcx;
  ASSERT_TRUE(Insert(dcx, 10, 0));
  const Bytes before(dcx.Memory(), dcx.Memory() + dcx.GetSize());
  EXPECT_FALSE(Insert(dcx, 5, 2));   // index beyond the page count
  EXPECT_FALSE(Insert(dcx, 5, -1));  // negative index
  EXPECT_EQ(Bytes(dcx.Memory(), dcx.Memory() + dcx.GetSize()), before);

  // Content that is not a DCX file must not be overwritten or added to.
  TMemoryStream other;
  const Bytes text = {'n', 'o', 't', ' ', 'd', 'c', 'x'};
  other.Write(text.data(), int64_t(text.size()));
  EXPECT_FALSE(Insert(other, 5, 0));
  EXPECT_EQ(Bytes(other.Memory(), other.Memory() + other.GetSize()), text);

  // A table that is full: 1023 pages (all naming one page).
  TMemoryStream full;
  // The signature takes 4 bytes and the 1024 entries 4096, so the pages start at 4100. The last
  // entry stays zero and ends the table.
  Bytes table(4 + 1024 * 4, 0);
  PutLe32(table.data(), 987654321);
  for (int i = 0; i < kMaxDcxPages; ++i) PutLe32(table.data() + 4 + 4 * i, uint32_t(table.size()));
  full.Write(table.data(), int64_t(table.size()));
  // The one-page file has 4 bytes of signature, one offset and the closing zero, so its page
  // starts at byte 12. Only that page is copied behind the full table.
  full.Write(dcx.Memory() + 12, dcx.GetSize() - 12);
  full.SetPosition(0);
  EXPECT_EQ(DcxImageCount(full), kMaxDcxPages);
  EXPECT_FALSE(Insert(full, 5, 0));
  EXPECT_EQ(full.GetSize(), int64_t(table.size()) + dcx.GetSize() - 12);
}

// The signature is followed by little-endian offsets and a zero ends the list. In the last two
// files the offset 200 lies beyond their 12 bytes, and 4 points back at the offset entry itself.
TEST(Dcx, DamagedTables) {
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"signature only", {0xB1, 0x68, 0xDE, 0x3A}},
      {"no pages", {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}},
      {"page beyond the data", {0xB1, 0x68, 0xDE, 0x3A, 200, 0, 0, 0, 0, 0, 0, 0}},
      {"page inside the table", {0xB1, 0x68, 0xDE, 0x3A, 4, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TMemoryStream s;
    s.Write(c.file.data(), int64_t(c.file.size()));
    EXPECT_EQ(PageWidth(s, 0), -1) << c.name;
  }
}

// --- through the IO component ---

TEST(PcxIO, HeadedStreamsHoldSeveralImages) {
  TMemoryStream s;
  // The picture is declared before the component that points to it, so it is destroyed after it.
  for (int32_t w : {7, 12}) {
    auto picture = iotest::Gradient(w, 4);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.StreamHeaders = true;
    io.SaveToStream(s, ioPCX);
    ASSERT_FALSE(io.Aborting);
  }
  EXPECT_EQ(Bytes(s.Memory(), s.Memory() + 5), (Bytes{'P', 'C', 'X', '2', 0}));
  s.SetPosition(0);
  // The stream is not rewound between the loads: the first one has to stop exactly where the
  // second image's header begins.
  for (int32_t w : {7, 12}) {
    TIEBitmap bitmap;
    TViruzIvIO io;
    io.SetAttachedIEBitmap(&bitmap);
    io.StreamHeaders = true;
    io.LoadFromStream(s);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(bitmap.Width, w);
  }
  EXPECT_EQ(s.Position(), s.GetSize());
}

TEST(PcxIO, OlderFourByteHeader) {
  auto picture = iotest::Gradient(9, 4);
  // The older header is four bytes, without the version digit of the one written today.
  Bytes file = {'P', 'C', 'X', 0};
  const Bytes pcx = Write(*picture, 8, 3, 1);
  file.insert(file.end(), pcx.begin(), pcx.end());
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIEBitmap bitmap;
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&bitmap);
  io.StreamHeaders = true;
  io.LoadFromStreamFormat(s, ioPCX);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(bitmap), iotest::FromBitmap(*picture)), 0);

  // Without StreamHeaders the header is not looked for.
  TIEMemStream again(file.data(), int64_t(file.size()));
  // The same bytes now start with 'P' where a PCX file has its signature byte 10, so the load has
  // to abort.
  io.StreamHeaders = false;
  io.LoadFromStreamFormat(again, ioPCX);
  EXPECT_TRUE(io.Aborting);
}

TEST(PcxIO, DcxSaveMakesOnePageAndCounts) {
  lftest::ScratchDir dir;
  const std::string name = (dir / "pages.dcx").string();
  auto picture = iotest::Gradient(9, 4);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  // WriteDcx would refuse index 3 in a new file, so the save must use an index of its own and
  // still leave the caller's value at 3.
  io.Params->SetImageIndex(3);  // a page loaded earlier does not matter
  io.SaveToFile(name);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->DCX_ImageIndex, 3);
  EXPECT_EQ(ImageCountOfFile(name), 1);
  // No such file was created; the count is 1 all the same.
  EXPECT_EQ(ImageCountOfFile((dir / "x.bmp").string()), 1);

  TMemoryStream s;
  // WriteDcx refuses a stream with foreign content, but a save through the component replaces it:
  // the DCX must start at position 0 and hold one page.
  s.Write("old content", 11);
  io.SaveToStream(s, ioDCX);
  ASSERT_FALSE(io.Aborting);
  s.SetPosition(0);
  EXPECT_EQ(DcxImageCount(s), 1);
  EXPECT_EQ(PageWidth(s, 0), 9);
}

}  // namespace
