// Registry lookups and content recognition.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/lzwhooks.h"
#include "platform/stream.h"
#include "rawtest_util.h"
#include "support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminating zero, so Str("PCX") is three bytes and a zero after
// it has to come from Pad. A literal holding a zero byte would be cut there when it becomes a
// std::string.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes the first vector by value and appends to that copy, so shared fixtures such as
// kPngSignature stay unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Meant for cutting; an n above the current size would append zeros instead.
Bytes Head(Bytes a, size_t n) {
  a.resize(n);
  return a;
}
// Only lengthens: data already at or above the size comes back whole. Pad(Str("JFIF"), 13) is the
// four letters and nine zeros.
Bytes Pad(Bytes a, size_t size, uint8_t fill = 0) {
  if (a.size() < size) a.resize(size, fill);
  return a;
}
struct TiffEntry {
  uint16_t tag, type;
  uint32_t count, value;
};

// A TIFF header and a first directory at offset 8, then some padding.
Bytes Tiff(const std::vector<TiffEntry>& entries, bool bigEndian = false) {
  // Eight header bytes, a two-byte entry count, twelve bytes per entry, a four-byte next-directory
  // offset left at zero, and 16 bytes of padding. Two entries give 8 + 2 + 24 + 4 + 16 = 54 bytes.
  Bytes b(8 + 2 + entries.size() * 12 + 4 + 16, 0);
  b[0] = b[1] = bigEndian ? 'M' : 'I';
  auto u16 = [&](size_t at, uint16_t v) { bigEndian ? PutBe16(b.data() + at, v) : PutLe16(b.data() + at, v); };
  auto u32 = [&](size_t at, uint32_t v) { bigEndian ? PutBe32(b.data() + at, v) : PutLe32(b.data() + at, v); };
  u16(2, 42);
  u32(4, 8);
  u16(8, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 10 + i * 12;
    u16(at, entries[i].tag);
    u16(at + 2, entries[i].type);
    u32(at + 4, entries[i].count);
    // A single SHORT sits in the first two bytes of the four-byte value field. In a big-endian
    // file, writing 10 as 32 bits would give 00 00 00 0A, and a reader taking the first two bytes
    // would get 0.
    if (entries[i].type == 3 && entries[i].count == 1)
      u16(at + 8, static_cast<uint16_t>(entries[i].value));
    else
      u32(at + 8, entries[i].value);
  }
  return b;
}

// Tags 256 and 257 are the image width and length. Without the length the same directory is
// expected to be ioUnknown, as TiffWithoutImageLength checks, so this is the smallest TIFF the
// tests build on.
Bytes PlainTiff(bool bigEndian = false) { return Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}}, bigEndian); }

// An icon or cursor directory of one entry whose image follows it.
Bytes Icon(uint16_t type, uint8_t reserved = 0, uint32_t imageOffset = 22) {
  // Six header bytes plus one 16-byte entry put the first free byte at 22, the default
  // imageOffset. The 40 image bytes then end exactly at the end of the buffer, and an offset of 21
  // would fall inside the directory.
  Bytes b(22 + 40, 0);
  PutLe16(b.data() + 2, type);
  PutLe16(b.data() + 4, 1);
  b[6] = 16;
  b[7] = 16;
  b[9] = reserved;
  PutLe16(b.data() + 12, 8);
  PutLe32(b.data() + 14, 40);
  PutLe32(b.data() + 18, imageOffset);
  return b;
}

// An 18-byte header and room for one 24-bit pixel. The height is fixed at 1, so a case varies just
// the image type, depth and width.
Bytes Tga(uint8_t imageType, uint8_t depth, uint16_t width) {
  Bytes b(18 + 3, 0);
  b[2] = imageType;
  PutLe16(b.data() + 12, width);
  PutLe16(b.data() + 14, 1);
  b[16] = depth;
  return b;
}

Bytes Dcx(uint32_t pageOffset) {
  // Magic, one page offset and a zero that ends the offset table fill the first 12 bytes, so 12 is
  // the first valid page position. The buffer is 142 bytes long, which puts an offset of 5000 past
  // its end.
  Bytes b(12 + 130, 0);
  PutLe32(b.data() + 0, 987654321);
  PutLe32(b.data() + 4, pageOffset);
  return b;
}

Bytes Wmf(bool placeable) {
  // The placeable form puts a 22-byte header before the ordinary one; otherwise this part is empty
  // and the metafile header starts at 0.
  Bytes b(placeable ? 22 : 0, 0);
  if (placeable) PutLe32(b.data() + 0, 0x9AC6CDD7u);
  Bytes h(18 + 6, 0);
  PutLe16(h.data() + 0, 1);
  // The header size is counted in 16-bit words: 9 words are the 18 bytes of the header.
  PutLe16(h.data() + 2, 9);
  return Cat(b, h);
}

Bytes Emf() {
  Bytes b(100, 0);
  PutLe32(b.data() + 0, 1);
  // Stored little-endian, this gives the bytes 20 45 4D 46, the " EMF" signature, which belongs at
  // offset 40 of the header record.
  PutLe32(b.data() + 40, 0x464D4520u);
  return b;
}

Bytes Psd(uint16_t version) {
  Bytes b(26 + 10, 0);
  std::memcpy(b.data(), "8BPS", 4);
  // PSD numbers are big-endian, unlike those of the other binary fixtures here apart from the
  // big-endian TIFF, hence PutBe16 and PutBe32.
  PutBe16(b.data() + 4, version);
  PutBe16(b.data() + 12, 3);
  PutBe32(b.data() + 14, 1);
  PutBe32(b.data() + 18, 1);
  PutBe16(b.data() + 22, 8);
  PutBe16(b.data() + 24, 3);
  return b;
}

// The size is a parameter because a PCX header alone takes 128 bytes: the table expects 129 bytes
// to be recognised and 128 not.
Bytes Pcx(uint8_t version, size_t size) {
  Bytes b(size, 0);
  b[0] = 10;
  b[1] = version;
  b[2] = 1;
  return b;
}

// ReadPxmToken returns a comment as a token of its own, so each line uses up one token of the
// header search. After 498 comments "P5" is token 499 and the two sizes are tokens 500 and 501;
// one comment more pushes the second size to 502, and the file is expected to be ioUnknown.
Bytes Comments(int lines, const std::string& then) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "# c\n";
  return Str(s + then);
}

// Puts filler bytes before the JPEG start marker to test how far the search for it goes: a marker
// at 99 is expected to be found, one at 100 not.
Bytes JpegStartAt(size_t at) { return Cat(Bytes(at, 0x20), Pad({0xFF, 0xD8, 0xFF, 0xE0}, 20)); }

// A DICOM file has a 128-byte preamble before its "DICM" magic, so the magic is not at the start.
Bytes Dicom() { return Cat(Bytes(128, 0), Pad(Str("DICM"), 16)); }

// Must stay above kRecognitionCases, which copies it: objects of one source file are initialised
// in the order of their definition.
const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct RecognitionCase {
  const char* name;
  Bytes bytes;
  TIOFileType expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure,
// instead of a dump of the object's bytes.
void PrintTo(const RecognitionCase& c, std::ostream* os) { *os << c.name; }

// Runs the complete search rather than a single probe, so each table row also checks that no other
// format claims the bytes first.
TIOFileType Recognize(const Bytes& b) {
  TIEMemoryProbeSource src(b);
  return FindStreamFormat(src);
}

class RecognitionTable : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(RecognitionTable, FindStreamFormat) { EXPECT_EQ(Recognize(GetParam().bytes), GetParam().expected); }

// Many rows come in pairs that differ in one property, to pin both sides of a limit: 13 against 12
// bytes for a JFIF stream header, or 15 against 14 for a BMP. When a limit moves, change both
// rows. TiffTruncatedDirectory keeps 20 bytes, which cuts the first entry, since that one runs
// from 10 to 22.
const RecognitionCase kRecognitionCases[] = {
    {"Empty", {}, ioUnknown},
    {"JpegStreamHeader", Pad(Str("JFIF"), 13), ioJPEG},
    {"JpegStreamHeaderTooShort", Pad(Str("JFIF"), 12), ioUnknown},
    {"JpegStreamHeaderWithoutZero", Pad(Str("JFIFX"), 13), ioUnknown},
    {"Gif", Pad(Str("GIF89a"), 14), ioGIF},
    {"GifTooShort", Pad(Str("GIF89a"), 13), ioUnknown},
    {"PcxStreamHeader", Pad(Str("PCX2"), 13), ioPCX},
    {"ShortPcxStreamHeader", Pad(Str("PCX"), 5), ioPCX},
    {"ShortPcxStreamHeaderTooShort", Pad(Str("PCX"), 4), ioUnknown},
    {"Bmp", Pad(Str("BM"), 15), ioBMP},
    {"BmpTooShort", Pad(Str("BM"), 14), ioUnknown},
    {"Pcx", Pcx(5, 129), ioPCX},
    {"PcxOf128Bytes", Pcx(5, 128), ioUnknown},
    {"PcxVersion6", Pcx(6, 200), ioUnknown},
    {"TiffStreamHeader", Pad(Str("TIFF"), 13), ioTIFF},
    {"TiffLittleEndian", PlainTiff(false), ioTIFF},
    {"TiffBigEndian", PlainTiff(true), ioTIFF},
    {"TiffWithoutImageLength", Tiff({{256, 3, 1, 10}, {258, 3, 1, 8}}), ioUnknown},
    {"TiffEmptyDirectory", Tiff({}), ioUnknown},
    {"TiffTruncatedDirectory", Head(PlainTiff(), 20), ioUnknown},
    {"Dng", Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {50706, 1, 4, 0x01010000}}), ioUnknown},
    {"DngWrongCount", Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {50706, 1, 3, 0}}), ioTIFF},
    {"ColourFilterArray", Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {262, 3, 1, 32803}}), ioUnknown},
    {"LinearRawBigEndian", Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {262, 3, 1, 34892}}, true), ioUnknown},
    {"RgbPhotometric", Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {262, 3, 1, 2}}), ioTIFF},
    {"TiffEpSmallPreview", Tiff({{256, 3, 1, 160}, {257, 3, 1, 120}, {330, 4, 1, 0}, {37398, 1, 4, 0}}), ioUnknown},
    {"TiffEpLargeMain", Tiff({{256, 3, 1, 3000}, {257, 3, 1, 2000}, {330, 4, 1, 0}, {37398, 1, 4, 0}}), ioTIFF},
    {"Png", Pad(kPngSignature, 20), ioPNG},
    {"PngOnlySignature", kPngSignature, ioUnknown},
    {"PngWrongFourthByte", Pad({0x89, 'P', 'N', 'X'}, 20), ioUnknown},
    {"Dicom", Dicom(), ioDICOM},
    {"DicomTruncatedMagic", Cat(Bytes(128, 0), Str("DIC")), ioUnknown},
    {"Ico", Icon(1), ioICO},
    {"Cur", Icon(2), ioCUR},
    {"IcoReservedByteSet", Icon(1, 1), ioUnknown},
    {"IcoImageInsideDirectory", Icon(1, 0, 21), ioUnknown},
    {"IcoTooShort", Head(Icon(1), 22), ioUnknown},
    {"Tga", Tga(2, 24, 1), ioTGA},
    {"TgaDepth15", Tga(2, 15, 1), ioUnknown},
    {"TgaWidth0", Tga(10, 32, 0), ioUnknown},
    {"TgaImageType4", Tga(4, 8, 1), ioUnknown},
    {"Ppm", Cat(Str("P6\n3 2\n255\n"), Bytes(18, 7)), ioPXM},
    {"PgmWithComment", Str("P2\n# made by hand\n3 1\n255\n0 128 255\n"), ioPXM},
    {"PgmCommaSeparated", Str("P5,3,2,255,abcdef"), ioPXM},
    {"PbmWidthReadAgainAfterZero", Str("P4 0 8 1 x"), ioPXM},
    {"PnmMagicP7", Str("P7 1 1 255 xxxxxxxxxxxxxxxx"), ioUnknown},
    {"PnmZeroSize", Str("P6 0 0 255\n"), ioUnknown},
    {"PnmSizeNotNumber", Str("P6 3x 2 255\n"), ioUnknown},
    {"PnmHeaderEndsAtToken501", Comments(498, "P5 1 1 255\nx"), ioPXM},
    {"CommentRunningToTheEnd", Cat(Str("#"), Bytes(100000, 'c')), ioUnknown},
    {"LongTextToken", Bytes(100000, 'P'), ioUnknown},
    {"PnmMagicAfter501Comments", Comments(501, "P5 1 1 255\nx"), ioUnknown},
    {"PnmHeaderPastToken501", Comments(499, "P5 1 1 255\nx"), ioUnknown},
    {"JpegStartAt0", JpegStartAt(0), ioJPEG},
    {"JpegStartAt99", JpegStartAt(99), ioJPEG},
    {"JpegStartAt100", JpegStartAt(100), ioUnknown},
    {"Jp2", Pad({0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, 40), ioJP2},
    {"Jp2WrongBoxLength", Pad({0, 0, 0, 13, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, 40), ioUnknown},
    {"J2k", Pad({0xFF, 0x4F, 0xFF, 0x51}, 40), ioJ2K},
    {"Avi", Pad(Cat(Str("RIFF0000"), Str("AVI LIST")), 40), ioAVI},
    {"WaveIsNotAvi", Pad(Cat(Str("RIFF0000"), Str("WAVEfmt ")), 40), ioUnknown},
    {"Dcx", Dcx(12), ioDCX},
    {"DcxPageBeyondEnd", Dcx(5000), ioUnknown},
    {"WmfPlaceable", Wmf(true), ioWMF},
    {"WmfPlain", Wmf(false), ioWMF},
    {"Emf", Emf(), ioEMF},
    {"Psd", Psd(1), ioPSD},
    // The large document format (version 2) goes to the PSD reader, which
    // says it does not read it.
    {"PsdVersion2", Psd(2), ioPSD},
    {"PsdVersion3", Psd(3), ioUnknown},
    // Order: a TIFF whose directory is followed by a JPEG start is TIFF,
    // a PNG with "DICM" at 128 is PNG, an icon whose header also passes the
    // TGA test is an icon, a BMP that looks like a PCX stream header is PCX.
    {"TiffBeforeJpegStart", Cat(PlainTiff(), {0xFF, 0xD8, 0xFF}), ioTIFF},
    {"PngBeforeDicom", Cat(Pad(kPngSignature, 128), Str("DICM")), ioPNG},
    {"IcoBeforeTga",
     [] {
       Bytes b = Icon(1);
       b[2] = 1;
       // The TGA test reads a depth of 8 here, a width of 8 from the icon's bit count at 12 and a
       // height of 40 from the image size at 14. For the icon this byte belongs to the image size,
       // which becomes 40 + 8 * 65536 = 524328.
       b[16] = 8;
       return b;
     }(),
     ioICO},
    {"JpegHeaderBeforeGif", Pad(Str("JFIF"), 20), ioJPEG},
    {"BmpBeforePcx",
     [] {
       Bytes b = Pcx(5, 200);
       b[0] = 'B';
       b[1] = 'M';
       return b;
     }(),
     ioBMP},
};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bytes, RecognitionTable, ::testing::ValuesIn(kRecognitionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatProbes, EveryProbeRejectsEveryTruncationOfItsFixtureWithoutReadingPastIt) {
  // Each prefix of a valid file is looked at through its own exact-size
  // buffer, so ASan catches any read beyond the data.
  const std::vector<Bytes> fixtures = {
      PlainTiff(), PlainTiff(true), Icon(1), Dicom(), Dcx(12), Wmf(true), Emf(), Psd(1), Str("P2\n# c\n3 1\n255\n")};
  for (const Bytes& full : fixtures) {
    const TIOFileType whole = Recognize(full);
    EXPECT_NE(whole, ioUnknown);
    // Starts with the empty prefix and stops one byte short of the full file. A prefix may still
    // be recognised, for example when only padding after a TIFF directory is lost.
    for (size_t n = 0; n < full.size(); ++n) {
      // Building a new vector from the range gives each prefix its own allocation. Shrinking the
      // full vector would keep its capacity, and a read past the cut could land in memory that is
      // still allocated.
      std::vector<uint8_t> prefix(full.begin(), full.begin() + n);
      // A cut file is never taken for another format.
      const TIOFileType t = Recognize(prefix);
      EXPECT_TRUE(t == ioUnknown || t == whole) << "type " << whole << ", " << n << " bytes: " << t;
    }
  }
}

TEST(FormatProbes, ReadPxmTokenSplitsCommentsAndTokens) {
  const Bytes b = Str("  P2\n#  a comment \t\r\n12,x");
  TIEMemoryProbeSource src(b);
  uint64_t at = 0;
  EXPECT_EQ(ReadPxmToken(src, at), "P2");
  // The blanks after the "#" and the white space before the line end are dropped, while the blank
  // inside the text stays.
  EXPECT_EQ(ReadPxmToken(src, at), "#a comment");
  EXPECT_EQ(ReadPxmToken(src, at), "12");
  // The separator is swallowed together with the token, so the position is already on the "x", at
  // 24 of 25 bytes.
  EXPECT_EQ(at, b.size() - 1);  // the comma after 12 is consumed
  EXPECT_EQ(ReadPxmToken(src, at), "x");
  // At the end of the data the result is an empty string, not an error.
  EXPECT_EQ(ReadPxmToken(src, at), "");
}

TEST(FormatProbes, RawDecoderDecidesDngAndRunsLast) {
  EXPECT_EQ(Recognize(rawtest::Dng()), ioRAW);
  // This directory is refused as a TIFF because of tag 50706 with a count of 4, and the raw
  // decoder is expected not to take it either, so nothing is left to claim it.
  EXPECT_EQ(Recognize(Tiff({{256, 3, 1, 10}, {257, 3, 1, 10}, {50706, 1, 4, 0}})), ioUnknown);
  EXPECT_EQ(Recognize(Pad(kPngSignature, 20)), ioPNG);
}

TEST(FormatProbes, ThrowingTryFunctionGivesUnknown) {
  TIEFileFormatInfo info;
  info.FileType = 90;
  info.FullName = "Thrower";
  info.Extensions = "THR";
  info.TryFunction = [](const TIEProbeSource&) -> bool { throw std::runtime_error("broken"); };
  RegisterFileFormat(info);
  // The text matches no built-in format, so the search gets as far as the registered function. The
  // exception must not leave the search, which counts it as no match.
  EXPECT_EQ(Recognize(Str("nothing known here at all")), ioUnknown);
  // The registry is shared by all tests in the process; a row left behind would have its throwing
  // function called in later searches.
  UnregisterFileFormat(90);
}

TEST(FormatRegistry, BuiltInRowsInOrder) {
  BuildFileFormatRegistry();
  const auto& rows = FileFormatRegistry();
  // The rows are not sorted by number: 28 stands between 8 and 9, and 16 between 12 and 13. The
  // order matters because an extension lookup gives the first row that has it.
  const std::vector<TIOFileType> order = {1,  2,  3,  4,  5,  6,  7,  8,  28, 9,  10, 11,
                                          12, 16, 13, 14, 17, 18, 19, 20, 24, 25, 26, 27};
  // Asserted rather than expected, because the loop below indexes order with the row number.
  ASSERT_EQ(rows.size(), order.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].FileType, order[i]) << i;
    EXPECT_TRUE(rows[i].InternalFormat);
    // Built-in formats are recognised by content without a function in their row; TryFunction
    // serves formats registered from outside.
    EXPECT_EQ(rows[i].TryFunction, nullptr);
  }
  EXPECT_EQ(FindFileFormatInfo(ioJPEG)->FullName, "JPEG Bitmap");
  EXPECT_EQ(FindFileFormatInfo(ioJPEG)->DialogPage, iepJPEG);
  EXPECT_FALSE(FindFileFormatInfo(ioCUR)->CanWrite());
  EXPECT_FALSE(FindFileFormatInfo(ioPDF)->CanRead());
  // A type can be recognised by content and still have no row: the table above expects ioAVI for
  // an AVI header.
  EXPECT_EQ(FindFileFormatInfo(ioAVI), nullptr);
  EXPECT_EQ(FindFileFormatInfo(ioBMPRAW), nullptr);
}

TEST(FormatRegistry, ExtensionLookups) {
  EXPECT_EQ(FileTypeOfExtension("tif"), ioTIFF);
  EXPECT_EQ(FileTypeOfExtension(".TIF"), ioTIFF);
  EXPECT_EQ(FileTypeOfExtension("Tif"), ioTIFF);
  EXPECT_EQ(FileTypeOfExtension("WIN"), ioUnknown);
  EXPECT_EQ(FileTypeOfExtension(""), ioUnknown);
  EXPECT_EQ(FileTypeOfExtension("."), ioUnknown);
  EXPECT_EQ(FileTypeOfExtension("ti"), ioUnknown);  // whole extensions only
  EXPECT_EQ(FileTypeOfExtension("dicom"), ioDICOM);
  EXPECT_EQ(FileTypeOfExtension("pnm"), ioPXM);
  EXPECT_EQ(FileFormatExtension(ioTIFF, 0), "TIF");
  EXPECT_EQ(FileFormatExtension(ioTIFF, 5), "XIF");
  // Indexes start at 0, so the sixth and last TIFF extension is number 5, and an index past the
  // end gives an empty string.
  EXPECT_EQ(FileFormatExtension(ioTIFF, 6), "");
  EXPECT_EQ(FileFormatExtension(ioAVI, 0), "");
  EXPECT_EQ(FileFormatExtensionCount(ioRAW), 13);
  EXPECT_EQ(FileFormatExtensionCount(ioAVI), 0);
  EXPECT_TRUE(IsKnownFormat("/some.dir/picture.JPG"));
  EXPECT_FALSE(IsKnownFormat("page.eps"));  // written only
  // The dot in the folder name must not be taken for the start of an extension.
  EXPECT_FALSE(IsKnownFormat("/some.dir/noextension"));

  // The second argument is both input and output: each call moves one entry from its front into
  // the first argument. After the last entry it is empty, which can end a loop over the list.
  std::string first, rest = "A;B";
  SplitFirstExtension(first, rest);
  EXPECT_EQ(first, "A");
  EXPECT_EQ(rest, "B");
  SplitFirstExtension(first, rest);
  EXPECT_EQ(first, "B");
  EXPECT_EQ(rest, "");
}

TEST(FormatRegistry, OutsideFormatsRegisterAfterBuiltInsAndUnregister) {
  TIEFileFormatInfo info;
  info.FileType = 91;
  info.FullName = std::string(100, 'n');
  // "TIF" is also an extension of the built-in TIFF row, to show that an outside format cannot
  // take over an extension already present.
  info.Extensions = "ABC;TIF";
  info.ReadFunction = [](TStream&, TIEBitmap&, TIOParamsVals&, bool, TIOProgressRecord&) {};
  const int index = RegisterFileFormat(info);
  EXPECT_EQ(index, static_cast<int>(FileFormatRegistry().size()) - 1);
  // The 100-character name is cut to 80 characters on registration.
  EXPECT_EQ(FindFileFormatInfo(91)->FullName.size(), 80u);
  EXPECT_EQ(FileTypeOfExtension("abc"), 91);
  EXPECT_EQ(FileTypeOfExtension("tif"), ioTIFF);  // the first row wins
  UnregisterFileFormat(91);
  EXPECT_EQ(FindFileFormatInfo(91), nullptr);
  UnregisterFileFormat(91);  // nothing left to remove
}

TEST(FormatRegistry, GifRowFollowsTheLzwHooks) {
  // The GIF row can read (write) when the list holds a GIF codec and its
  // LZW decoder (encoder) hook is set; without a GIF codec it can do
  // neither, whatever the hooks say.
  const TIECodec* gif = FindCodec(ioGIF);
  // The codec may be missing from the list, so the pointer is tested first, and the expectations
  // below depend on what the list holds.
  const bool hasReader = gif && gif->Read, hasWriter = gif && gif->Write;
  // The hooks are process-wide variables; they are saved here because the test replaces both of
  // them.
  const TGifLzwDecoder savedDecoder = GifLzwDecoder;
  const TGifLzwEncoder savedEncoder = GifLzwEncoder;
  GifLzwDecoder = nullptr;
  GifLzwEncoder = [](TStream&, int32_t, int32_t, bool, const uint8_t*, int32_t) {};
  // Setting a hook is followed by this call, which brings the GIF row up to date with it.
  UpdateGIFFormatFunctions();
  EXPECT_FALSE(FindFileFormatInfo(ioGIF)->CanRead());
  EXPECT_EQ(FindFileFormatInfo(ioGIF)->CanWrite(), hasWriter);
  EXPECT_FALSE(IsKnownFormat("a.gif"));
  GifLzwDecoder = [](TStream&, int32_t, int32_t, bool, TGifRowSink&) {};
  UpdateGIFFormatFunctions();
  EXPECT_EQ(IsKnownFormat("a.gif"), hasReader);
  // The hooks go back before the registry is rebuilt, so that the GIF row is not made while the
  // test's empty functions are still set.
  GifLzwDecoder = savedDecoder;
  GifLzwEncoder = savedEncoder;
  BuildFileFormatRegistry();
}

TEST(FormatRegistry, RowsWithoutACodecCannotReadOrWrite) {
  // Only the formats of the codec list read and write; the others keep
  // their name, extensions and content tests.
  for (const TIEFileFormatInfo& row : FileFormatRegistry()) {
    const TIECodec* codec = FindCodec(row.FileType);
    // Each row needs an entry in the codec list, even a format that can neither read nor write.
    // The assertion stops the test before the null pointer would be used below.
    ASSERT_NE(codec, nullptr) << row.FullName;
    EXPECT_EQ(row.CanRead(), codec->CanRead()) << row.FullName;
    EXPECT_EQ(row.CanWrite(), codec->CanWrite()) << row.FullName;
  }
  EXPECT_TRUE(IsKnownFormat("a.tif"));
  EXPECT_TRUE(IsKnownFormat("a.pcx"));
  EXPECT_TRUE(IsKnownFormat("a.bmp"));
  EXPECT_TRUE(IsKnownFormat("a.png"));
}

class FindFileFormatTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const Bytes& b) {
    const auto path = dir_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path.string();
  }
  // GoogleTest builds a new fixture object for each test, so the tests do not share this directory
  // member.
  lftest::ScratchDir dir_;
};

TEST_F(FindFileFormatTest, ExtensionAndContent) {
  const Bytes png = Pad(kPngSignature, 20);
  // Icon data under .bmp and cursor data under .ico are accepted even with the strict flag, and
  // the extension decides the type.
  EXPECT_EQ(FindFileFormat(Write("icon.bmp", Icon(1)), true), ioBMP);
  EXPECT_EQ(FindFileFormat(Write("cursor.ico", Icon(2)), true), ioICO);
  // With true, content that contradicts the extension gives ioUnknown; with false, the content
  // decides. The same pair is repeated below for an extension no format has.
  EXPECT_EQ(FindFileFormat(Write("picture.jpg", png), true), ioUnknown);
  EXPECT_EQ(FindFileFormat(Write("picture2.jpg", png), false), ioPNG);
  EXPECT_EQ(FindFileFormat(Write("picture.png", png), true), ioPNG);
  EXPECT_EQ(FindFileFormat(Write("picture.xyz", png), true), ioUnknown);
  EXPECT_EQ(FindFileFormat(Write("picture2.xyz", png), false), ioPNG);
  // The content alone would be ioTIFF, but the raw extension wins with either flag, and its case
  // does not matter.
  EXPECT_EQ(FindFileFormat(Write("camera.NEF", PlainTiff()), true), ioRAW);
  EXPECT_EQ(FindFileFormat(Write("camera2.nef", PlainTiff()), false), ioRAW);
  EXPECT_EQ(FindFileFormat(Write("nothing.png", Str("plain text")), true), ioUnknown);
  EXPECT_EQ(FindFileFormat((dir_ / "missing.png").string(), false), ioUnknown);
  EXPECT_EQ(FindFileFormat(dir_.path().string(), false), ioUnknown);  // a folder
  EXPECT_EQ(FindFileFormat("", false), ioUnknown);
}

TEST_F(FindFileFormatTest, OutsideFormatExtensionWinsOverContent) {
  TIEFileFormatInfo info;
  info.FileType = 92;
  info.FullName = "Outside";
  info.Extensions = "OUT";
  RegisterFileFormat(info);
  // The file holds a valid PNG start and the strict flag is set, yet the registered extension
  // alone settles the type.
  EXPECT_EQ(FindFileFormat(Write("x.out", Pad(kPngSignature, 20)), true), 92);
  UnregisterFileFormat(92);
}

}  // namespace

namespace {

TEST(FormatProbes, StreamKeepsItsPosition) {
  TMemoryStream stream;
  const std::vector<uint8_t> junk = {'x', 'y', 'z', 'w', 'v'};
  stream.Write(junk.data(), 5);
  const std::vector<uint8_t> png = Pad(kPngSignature, 20);
  stream.Write(png.data(), int64_t(png.size()));
  // Detection starts at the current position, not at the start of the stream: from 5 the PNG
  // signature comes first, while from 0 the five junk bytes hide it. The position must be the same
  // afterwards, so that a reader can go on from there.
  stream.SetPosition(5);
  EXPECT_EQ(FindStreamFormat(stream), ioPNG);
  EXPECT_EQ(stream.Position(), 5);
  stream.SetPosition(0);
  EXPECT_EQ(FindStreamFormat(stream), ioUnknown);
  stream.SetPosition(100);  // beyond the end: nothing to look at
  EXPECT_EQ(FindStreamFormat(stream), ioUnknown);
  EXPECT_EQ(stream.Position(), 100);
}

}  // namespace

namespace {

// Small files written by ImageMagick (an independent writer): each is
// recognised by content, and with its own extension.
TEST(FormatRecognition, FilesOfAnIndependentWriter) {
  const struct {
    const char* file;
    TIOFileType type;
  } cases[] = {
      {"pic.bmp", ioBMP},  {"rle8.bmp", ioBMP}, {"pic.gif", ioGIF},   {"pic.png", ioPNG},  {"pic.tif", ioTIFF},
      {"big.tif", ioTIFF}, {"pic.pcx", ioPCX},  {"pic.dcx", ioDCX},   {"pic.tga", ioTGA},  {"rle.tga", ioTGA},
      {"pic.ppm", ioPXM},  {"pic.pgm", ioPXM},  {"plain.pgm", ioPXM}, {"pic.pbm", ioPXM},  {"pic.ico", ioICO},
      {"pic.psd", ioPSD},  {"pic.jp2", ioJP2},  {"pic.j2k", ioJ2K},   {"pic.jpg", ioJPEG},
  };
  for (const auto& c : cases) {
    const std::string path = lftest::FixturePath("recognition/" + std::string(c.file)).string();
    // Extension and content agree in these files, so the flag must make no difference.
    EXPECT_EQ(FindFileFormat(path, true), c.type) << c.file;
    EXPECT_EQ(FindFileFormat(path, false), c.type) << c.file;
  }
}

TEST(FormatRecognition, EveryPrefixOfTheWriterFilesStaysInBounds) {
  // Takes in whatever the folder holds, so a file added there must be of a recognised format or
  // this test fails.
  for (const auto& entry : std::filesystem::directory_iterator(lftest::FixturePath("recognition"))) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
    // iterators also copy white-space bytes, which formatted input would skip.
    const Bytes full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const TIOFileType whole = Recognize(full);
    EXPECT_NE(whole, ioUnknown) << entry.path();
    // Tries each length up to 200, where headers lie, then goes on in steps of 97 (200, 297, 394)
    // to keep larger files quick.
    for (size_t n = 0; n <= full.size(); n += (n < 200 ? 1 : 97)) {
      const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      // A cut file is its own format or none, never another one.
      const TIOFileType t = Recognize(prefix);
      EXPECT_TRUE(t == ioUnknown || t == whole) << entry.path() << ", " << n << " bytes: " << t;
    }
  }
}

}  // namespace
