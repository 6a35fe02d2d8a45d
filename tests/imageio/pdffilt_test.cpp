// PDF writer: the object model's syntax, the document's structure and
// cross-reference table, the parameter edge cases, and pages checked by
// qpdf and rendered by poppler and Ghostscript showing our picture.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imageio/codecs/pdf/pdffilt.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "pagerender_util.h"
#include "support/testsupport.h"

namespace {

// Serializes one object on its own, without the document around it, so its syntax can be compared
// as a string.
std::string Written(TIEPDFObject& o) {
  TMemoryStream s;
  TIOProgressRecord progress;
  TIEPDFOutput out(s, progress);
  o.Write(out);
  return std::string(s.Memory(), s.Memory() + s.GetSize());
}

TEST(PdfObjects, Syntax) {
  TIEPDFRefObject ref(5, 0);
  EXPECT_EQ(Written(ref), "5 0 R");
  TIEPDFNumericObject whole(595), half(0.5), negative(-1);
  EXPECT_EQ(Written(whole), "595");
  EXPECT_EQ(Written(half), "0.5");
  EXPECT_EQ(Written(negative), "-1");
  // Parentheses and the backslash get a backslash before them, the line feed becomes \n and the
  // control byte 1 becomes the octal \001.
  TIEPDFStringObject parens("a(b)c\\\n\x01");
  EXPECT_EQ(Written(parens), "(a\\(b\\)c\\\\\\n\\001)");
  // Blanks, the number sign and delimiters would end or bend a name.
  TIEPDFNameObject blank("a b"), delims("a#/(x)");
  EXPECT_EQ(Written(blank), "/a#20b");
  EXPECT_EQ(Written(delims), "/a#23#2F#28x#29");
  TIEPDFArrayObject procSet;
  procSet.Add(PdfName("PDF"));
  procSet.Add(PdfName("ImageB"));
  EXPECT_EQ(Written(procSet), "[/PDF /ImageB ]");
  TIEPDFDictionaryObject empty, dict;
  EXPECT_EQ(Written(empty), "<< >>");
  dict.Add("Type", PdfName("Page"));
  // Entries are written in the order they are held, so the one inserted at 0 comes out before
  // Type.
  dict.Insert(0, "K", PdfBool(true));
  EXPECT_EQ(Written(dict), "<< /K true\n/Type /Page\n>>");
  const uint8_t bytes[] = {1, 2, 3};
  // The stream adds its own Length entry, taken from the byte count.
  TIEPDFStreamObject stream(bytes, 3);
  EXPECT_EQ(Written(stream), std::string("<< /Length 3\n>>\nstream\n\x01\x02\x03\nendstream"));
}

// Text that is all ASCII is stored unchanged. Otherwise it becomes big-endian UTF-16 after FE FF:
// U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and lower ten DE00. Each byte
// that cannot be decoded turns into FFFD, so an encoded surrogate of three bytes gives three of
// them. The explicit lengths are needed because the expected strings contain zero bytes.
TEST(PdfObjects, InfoTextOutsideAsciiIsUtf16WithByteOrderMark) {
  struct Case {
    const char* utf8;
    std::string stored;
  } const kCases[] = {
      {"Plain", "Plain"},
      {"M\xC3\xBCller", std::string("\xFE\xFF\0M\0\xFC\0l\0l\0e\0r", 14)},
      {"\xF0\x9F\x98\x80", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)},      // a surrogate pair
      {"a\xFF", std::string("\xFE\xFF\0a\xFF\xFD", 6)},                      // a malformed byte
      {"\xC3", std::string("\xFE\xFF\xFF\xFD", 4)},                          // cut short
      {"\xED\xA0\x80", std::string("\xFE\xFF\xFF\xFD\xFF\xFD\xFF\xFD", 8)},  // an encoded surrogate
  };
  for (const Case& c : kCases) EXPECT_EQ(PdfTextString(c.utf8)->Value, c.stored) << c.utf8;
}

// compressionAfter is the setting as the save left it, since the writer may change it: DCT asked
// for a bilevel picture comes back as G3.
struct Saved {
  bool aborting = false;
  std::string text;
  uint8_t compressionAfter = 0;
};

Saved SavePdf(TIEBitmap& picture, const std::function<void(TIOParamsVals&)>& setup = {}) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&picture);
  // Calling an empty std::function throws, so the default argument has to be tested for. The setup
  // runs before the save and can change any parameter.
  if (setup) setup(*io.Params);
  TMemoryStream s;
  io.SaveToStreamPDF(s);
  return {io.Aborting, std::string(s.Memory(), s.Memory() + s.GetSize()), io.Params->PDF_Compression};
}

// Every cross-reference entry is 20 bytes and points at "<n> 0 obj".
void CheckXref(const std::string& t, size_t objects) {
  // Offsets in the file are used as indexes into t, so t has to begin at the "%PDF" line. The
  // search runs from the end, where the trailer is, because the same word could also occur in
  // image data.
  const size_t sx = t.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  const size_t xref = std::stoul(t.substr(sx + 10));
  ASSERT_EQ(t.compare(xref, 5, "xref\n"), 0);
  // The table starts with the free entry 0, so its count is one more than the number of objects.
  const std::string head = "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
  ASSERT_EQ(t.compare(xref, head.size(), head), 0);
  size_t p = xref + head.size();
  for (size_t n = 1; n <= objects; ++n, p += 20) {
    const std::string entry = t.substr(p, 20);
    // Ten digits of offset and these ten characters make up the 20 bytes. An entry of another
    // length would shift all that follow, so the check stops here.
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    const std::string opens = std::to_string(n) + " 0 obj\n";
    EXPECT_EQ(t.compare(std::stoul(entry.substr(0, 10)), opens.size(), opens), 0) << n;
  }
  // After the last object the trailer must follow at once, which also shows that the table has no
  // further entries.
  EXPECT_EQ(t.compare(p, 8, "trailer\n"), 0);
}

// The seven objects are the catalog, the shared resources, the image, its content stream, the
// page, the page tree and the Info dictionary. The expected strings fix these numbers, so a change
// in the order of creation shows up here.
TEST(PdfWriter, DefaultColourPage) {
  auto picture = iotest::Gradient(20, 7);
  const Saved s = SavePdf(*picture);
  ASSERT_FALSE(s.aborting);
  const std::string& t = s.text;
  // rfind with position 0 can only match at the start, so it tests a prefix. The four bytes above
  // 127 in the second line mark the file as binary.
  EXPECT_EQ(t.rfind("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n", 0), 0u);
  EXPECT_NE(t.find("2 0 obj\n<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>\nendobj\n"),
            std::string::npos);
  // Colour with the default setting (G4, a bilevel coding) is stored plain, in RGB order.
  const std::string imageHead =
      "3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length 420\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n"
      "/Width 20\n/Height 7\n>>\nstream\n";
  const size_t data = t.find(imageHead);
  ASSERT_NE(data, std::string::npos);
  const TRGB first = picture->GetPixelRGB(0, 0);
  // Red at byte 0 and blue at byte 2 tell RGB from BGR order. The length of 420 is 20 x 7 x 3, so
  // rows are stored without padding.
  EXPECT_EQ(uint8_t(t[data + imageHead.size()]), first.r);
  EXPECT_EQ(uint8_t(t[data + imageHead.size() + 2]), first.b);
  // The picture fills the paper's width and keeps its proportions: 595 x 7 / 20 = 208.25, written
  // as 208. PDF counts y from the bottom, so 842 - 208 = 634 puts it at the top of the page.
  EXPECT_NE(t.find("stream\nq\n595 0 0 208 0 634 cm\n/lm1 Do\nQ\nendstream"), std::string::npos);
  EXPECT_NE(t.find("5 0 obj\n<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n"
                   "/Parent 6 0 R\n>>"),
            std::string::npos);
  EXPECT_NE(t.find("6 0 obj\n<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>"), std::string::npos);
  // With every Info field empty the dictionary holds only the date.
  EXPECT_NE(t.find("7 0 obj\n<< /CreationDate (D:"), std::string::npos);
  EXPECT_NE(t.find("trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 6), "%%EOF\n");
  CheckXref(t, 7);
}

TEST(PdfWriter, CompressionsAndParameters) {
  // Each case looks for one piece of the image dictionary. Plain bilevel rows of 30 pixels take 4
  // bytes, so 8 rows give 32; plain colour takes 30 x 8 x 3 = 720. K is -1 for G4 and 1 for G3.
  // compressionAfter differs from the setting only where DCT is replaced by G3.
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int compression;
    int jpegColorSpace;
    bool withLzw;
    const char* expected;
    int compressionAfter;
  } const kCases[] = {
      {"bilevel default is G4", ie1g, 2, 2, true,
       "/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n/BlackIs1 true\n"
       "/Columns 30\n/Rows 8\n/EndOfLine false\n/Uncompressed true\n"
       "/EncodedByteAlign false\n/EndOfBlock false\n>>\n/ColorSpace /DeviceGray\n"
       "/BitsPerComponent 1\n",
       2},
      {"bilevel G3", ie1g, 3, 2, true, "/DecodeParms << /K 1\n", 3},
      {"bilevel DCT becomes G3 and says so", ie1g, 4, 2, true, "/DecodeParms << /K 1\n", 3},
      {"bilevel RunLength", ie1g, 1, 2, true, "/Filter [/RunLengthDecode ]\n/ColorSpace /DeviceGray\n", 1},
      {"bilevel plain", ie1g, 0, 2, true, "/Length 32\n/ColorSpace /DeviceGray\n", 0},
      {"bilevel LZW", ie1g, 5, 2, true, "/Filter /LZWDecode\n/ColorSpace /DeviceGray\n", 5},
      {"bilevel LZW without a coder is plain", ie1g, 5, 2, false, "/Length 32\n/ColorSpace /DeviceGray\n", 5},
      {"bilevel unknown value is G4", ie1g, 9, 2, true, "/DecodeParms << /K -1\n", 9},
      {"colour DCT", ie24RGB, 4, 2, true, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n", 4},
      {"gray DCT", ie24RGB, 4, 1, true, "/Filter /DCTDecode\n/ColorSpace /DeviceGray\n", 4},
      {"CMYK DCT setting is written as colour", ie24RGB, 4, 3, true, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n", 4},
      {"colour LZW", ie24RGB, 5, 2, true, "/Filter /LZWDecode\n/ColorSpace /DeviceRGB\n", 5},
      {"colour LZW without a coder is plain", ie24RGB, 5, 2, false, "/Length 720\n/ColorSpace /DeviceRGB\n", 5},
      {"colour RunLength setting is plain", ie24RGB, 1, 2, true, "/Length 720\n/ColorSpace /DeviceRGB\n", 1},
      {"gray picture is written as colour", ie8g, 2, 2, true, "/Length 720\n/ColorSpace /DeviceRGB\n", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::TestPicture(30, 8, c.format, 256, false);
    ASSERT_TRUE(picture);
    const Saved s = SavePdf(*picture, [&](TIOParamsVals& p) {
      p.PDF_Compression = uint8_t(c.compression);
      p.JPEG_ColorSpace = uint8_t(c.jpegColorSpace);
      // The LZW coder is a function pointer in the parameters. When it is null the writer stores
      // plain data and leaves the setting at 5.
      p.TIFF_LZWCompress = c.withLzw ? &TiffLzwEncode : nullptr;
    });
    ASSERT_FALSE(s.aborting);
    EXPECT_NE(s.text.find(c.expected), std::string::npos);
    EXPECT_EQ(s.compressionAfter, c.compressionAfter);
    CheckXref(s.text, 7);
  }
}

// The author has a character outside ASCII, so it is first turned into UTF-16 and then escaped
// byte by byte: U+00F6 appears as \000\366. Line feeds and parentheses in ASCII text are only
// escaped. Fields that were not set get no entry, so the keywords follow the author directly.
TEST(PdfWriter, InfoEntries) {
  auto picture = iotest::Gradient(4, 4);
  const Saved s = SavePdf(*picture, [](TIOParamsVals& p) {
    p.PDF_Title = "Beach (day 2)";
    p.PDF_Author = "J\xC3\xB6rg";
    p.PDF_Keywords = "sea\nsand";
    p.PDF_Producer = "Lumaforge";
  });
  ASSERT_FALSE(s.aborting);
  EXPECT_NE(s.text.find("<< /Title (Beach \\(day 2\\))\n/Author (\\376\\377\\000J\\000\\366\\000r\\000g)\n"
                        "/Keywords (sea\\nsand)\n/Producer (Lumaforge)\n/CreationDate (D:"),
            std::string::npos);
}

// The image data are 40 x 30 x 3 = 3600 bytes, so a room of 500 runs out inside them and 4400
// behind them. The paper cases get 1 MiB of room, so that only the paper size can make them abort.
TEST(PdfWriter, RefusedParametersAndShortWrites) {
  struct Case {
    const char* name;
    int32_t paperW, paperH;
    int64_t room;
  } const kCases[] = {
      {"paper without height", 595, 0, 1 << 20},    {"paper of negative width", -5, 842, 1 << 20},
      {"stream full in the header", 595, 842, 5},   {"stream full in the image", 595, 842, 500},
      {"stream full in the table", 595, 842, 4400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::Gradient(40, 30);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->PDF_PaperWidth = c.paperW;
    io.Params->PDF_PaperHeight = c.paperH;
    // Write on this stream does not throw; it returns a smaller count, and the writer has to
    // notice that to abort.
    iotest::ShortStream s(c.room);
    io.SaveToStreamPDF(s);
    EXPECT_TRUE(io.Aborting);
  }
}

// Two pages through the document interface, written after other bytes:
// the offsets count from the "%PDF" line.
std::string TwoPageDocument(TIOParamsVals& params, const std::string& before) {
  TMemoryStream s;
  s.Write(before.data(), int64_t(before.size()));
  iotest::TestProgress progress;
  // PdfBegin opens the document, each PdfAddImage appends one page, and PdfEnd writes it all to
  // the stream. PdfEnd also resets the pointer, so the context cannot be used again.
  std::unique_ptr<TIEPDFContext> doc = PdfBegin();
  auto colour = iotest::Gradient(10, 6);
  auto bilevel = iotest::TestPicture(16, 4, ie1g, 256, false);
  PdfAddImage(*doc, *colour, params, progress);
  PdfAddImage(*doc, *bilevel, params, progress);
  PdfEnd(doc, s, params, progress);
  EXPECT_FALSE(doc);
  EXPECT_FALSE(progress.aborting);
  // The bytes written before the document are cut off, so that its offsets match positions in the
  // returned string.
  return std::string(s.Memory() + before.size(), s.Memory() + s.GetSize());
}

TEST(PdfWriter, SeveralPagesThroughTheDocumentInterface) {
  TIOParamsVals params;
  const std::string t = TwoPageDocument(params, "prefix");
  // Both pages share one resource dictionary that names both images. Each page adds three objects,
  // an image, a content stream and a page, which makes 3 to 5 and 6 to 8; with the catalog,
  // resources, page tree and Info there are 10.
  EXPECT_NE(t.find("/XObject << /lm1 3 0 R\n/lm2 6 0 R\n>>"), std::string::npos);
  EXPECT_NE(t.find("/Kids [5 0 R 8 0 R ]\n/Count 2\n"), std::string::npos);
  EXPECT_NE(t.find("/lm2 Do"), std::string::npos);
  CheckXref(t, 10);
}

// --- checked by qpdf, rendered by poppler and Ghostscript ---

TEST(PdfTools, QpdfAcceptsTheStructure) {
  IOTEST_REQUIRE_TOOL("qpdf");
  lftest::ScratchDir dir;
  TIOParamsVals params;
  params.PDF_Title = "Caf\xC3\xA9 (n\xC2\xB0 1)";
  const std::string t = TwoPageDocument(params, "");
  iotest::WriteFileBytes(dir / "two.pdf", iotest::Bytes(t.begin(), t.end()));
  EXPECT_TRUE(iotest::Run("qpdf --check '" + (dir / "two.pdf").string() + "'"));
  // grep -qx succeeds only on a line that is exactly 2, so the result of the command depends on
  // the page count and not just on qpdf running.
  EXPECT_TRUE(iotest::Run("qpdf --show-npages '" + (dir / "two.pdf").string() + "' | grep -qx 2"));
  // The title reads back as the text we gave, in qpdf and in poppler.
  EXPECT_TRUE(iotest::Run("qpdf --json --json-key=qpdf '" + (dir / "two.pdf").string() +
                          "' | grep -q '\"/Title\": \"u:Caf\xC3\xA9 (n\xC2\xB0 1)\"'"));
  // Asked for only here, so that the qpdf checks above run even where pdfinfo is missing.
  IOTEST_REQUIRE_TOOL("pdfinfo");
  EXPECT_TRUE(
      iotest::Run("pdfinfo '" + (dir / "two.pdf").string() + "' | grep -qx 'Title: *Caf\xC3\xA9 (n\xC2\xB0 1)'"));
}

using iotest::RenderCase;

class PdfTools : public ::testing::TestWithParam<RenderCase> {};

TEST_P(PdfTools, PageShowsThePicture) {
  IOTEST_REQUIRE_TOOL("pdftoppm");
  IOTEST_REQUIRE_TOOL("gs");
  IOTEST_REQUIRE_TOOL("qpdf");
  const RenderCase& c = GetParam();
  lftest::ScratchDir dir;
  // Paper as wide as the picture makes the scale 1, so one pixel covers one point. The 20 points
  // more in height stay white, and ExpectPageShows samples them in row (40 + 60) / 2 = 50.
  const int32_t w = 300, h = 40, paperH = h + 20;
  // For DCT the picture is a smooth one, since sharp edges would lose too much in a lossy coding
  // to compare.
  auto picture = iotest::PagePicture(w, h, c, c.compression == 4);
  ASSERT_TRUE(picture);
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.Params->PDF_PaperWidth = w;
  io.Params->PDF_PaperHeight = paperH;
  io.Params->PDF_Compression = uint8_t(c.compression);
  // Without the coder the LZW cases would be stored plain and still render correctly, so the
  // coding would go untested.
  io.Params->TIFF_LZWCompress = &TiffLzwEncode;
  io.Params->JPEG_ColorSpace = uint8_t(c.jpegColorSpace);
  io.Params->JPEG_Quality = 95;
  const auto file = dir / "page.pdf";
  io.SaveToFilePDF(file.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioPDF);
  EXPECT_TRUE(iotest::Run("qpdf --check '" + file.string() + "'"));
  {
    SCOPED_TRACE("poppler");  // its rasterizer moves some levels by a step or two
    iotest::ExpectPageShows(iotest::RenderWithPoppler(file), want, paperH, c.meanTolerance, 2);
  }
  {
    SCOPED_TRACE("ghostscript");
    // Ghostscript must show the exact levels, hence the tolerance of 0. For the DCT cases the mean
    // difference is used and this value plays no part.
    iotest::ExpectPageShows(iotest::RenderWithGhostscript(file, w, paperH), want, paperH, c.meanTolerance, 0);
  }
}

// The gray_plain case keeps the G4 setting, which a picture that is not bilevel ignores. Only the
// two DCT cases may differ from the picture, by a mean below 3 levels. The names become part of
// the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Pages, PdfTools,
    ::testing::Values(RenderCase{"rgb_plain", ie24RGB, 0, 2, 0}, RenderCase{"rgb_lzw", ie24RGB, 5, 2, 0},
                      RenderCase{"gray_plain", ie8g, 2, 2, 0}, RenderCase{"bilevel_g4", ie1g, 2, 2, 0},
                      RenderCase{"bilevel_g3", ie1g, 3, 2, 0}, RenderCase{"bilevel_runlength", ie1g, 1, 2, 0},
                      RenderCase{"bilevel_plain", ie1g, 0, 2, 0}, RenderCase{"bilevel_lzw", ie1g, 5, 2, 0},
                      RenderCase{"rgb_dct", ie24RGB, 4, 2, 3.0}, RenderCase{"gray_dct", ie24RGB, 4, 1, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
