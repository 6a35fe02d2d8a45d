// PostScript writer: the encoders, the document's structure, the parameter
// edge cases, and pages rendered by Ghostscript showing our picture.

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <functional>
#include <string>

#include "imageio/codecs/ps/psfilt.h"
#include "imageio/iocodeccontext.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "pagerender_util.h"
#include "support/testsupport.h"

namespace {

using iotest::Bytes;

// Runs the encoder over the whole input in one call and returns only the text. The running total
// is dropped here; the ASCII85 test calls the encoder directly where it needs to check it.
std::string Encode85(const Bytes& b) {
  std::string s;
  int64_t total = 0;
  ASCII85WriteBuffer(b.data(), int64_t(b.size()), s, total);
  return s;
}

TEST(PsEncoders, ASCII85) {
  EXPECT_EQ(Encode85({0, 0, 0, 0}), "z~>\r\n");
  EXPECT_EQ(Encode85({0, 0, 0, 0, 0}), "z!!~>\r\n");  // a short last tuple of n bytes: n + 1 digits
  // The four bytes read big-endian are 1298230816, whose base-85 digits are 24, 73, 80, 78, 61.
  // Adding 33 to each gives the characters 9, j, q, o and ^.
  EXPECT_EQ(Encode85({'M', 'a', 'n', ' '}), "9jqo^~>\r\n");
  EXPECT_EQ(Encode85({}), "~>\r\n");
  // Fifteen tuples fill a line; the terminator then stands on its own line.
  const std::string full = Encode85(Bytes(60, 0xFF));
  // 60 bytes are 15 tuples of 5 digits, so 75 characters, then a line break of 2 and the
  // terminator with its own line break, 4.
  EXPECT_EQ(full.size(), 75u + 2 + 4);
  EXPECT_EQ(full.substr(75), "\r\n~>\r\n");
  int64_t total = 0;
  std::string s;
  // 61 bytes make 15 full tuples and one byte over: 75 digits plus 2. Line breaks and the
  // terminator stay out of the total.
  const Bytes b(61, 0x11);
  ASCII85WriteBuffer(b.data(), 61, s, total);
  EXPECT_EQ(total, 75 + 2);  // tuple characters only
}

TEST(PsEncoders, PackBits) {
  const Bytes in = {'A', 'B', 'C', 'C', 'C', 'C'};
  // The buffer must have the worst-case size before the call, because the encoder gets a bare
  // pointer and no capacity. The returned length then trims it.
  Bytes out(size_t(PackBitsBound(6)));
  out.resize(size_t(PackBitsEncode(in.data(), 6, out.data())));
  // A header below 128 means that many plus one literal bytes, and one above 128 means 257 minus
  // it copies. So 2 covers A, B and the first C, 254 repeats C three times, and 128 ends the data.
  EXPECT_EQ(out, (Bytes{2, 'A', 'B', 'C', 254, 'C', 128}));
  // Runs and literals stop at 128 bytes.
  const Bytes same(300, 7);
  Bytes packed(size_t(PackBitsBound(300)));
  packed.resize(size_t(PackBitsEncode(same.data(), 300, packed.data())));
  // 300 splits into 128 + 128 + 44, and the run headers are 257 - 128 = 129 twice and 257 - 44 =
  // 213.
  EXPECT_EQ(packed, (Bytes{129, 7, 129, 7, 213, 7, 128}));
  Bytes ramp(200);
  // No two neighbours are equal, so the coder finds no run and has to write literals throughout.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i);
  packed.assign(size_t(PackBitsBound(200)), 0);
  packed.resize(size_t(PackBitsEncode(ramp.data(), 200, packed.data())));
  // 200 literals split into 128 and 72, each part behind one header byte, plus the end marker. The
  // second header therefore sits at index 129 and holds 72 - 1 = 71.
  ASSERT_EQ(packed.size(), 1 + 128 + 1 + 72 + 1u);
  EXPECT_EQ(packed[0], 127);
  EXPECT_EQ(packed[129], 71);
  // Pairs of equal bytes give literals of two: the most the coder writes.
  Bytes pairs(1001);
  // Gives 0, 1, 1, 2, 2, 3, 3 and so on. The values wrap at 256, but adjacent pairs still differ.
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = uint8_t((i + 1) / 2);
  packed.assign(size_t(PackBitsBound(1001)), 0);
  // Equality, not just "at most", shows that the bound is reached: a smaller bound would let the
  // encoder write past the buffer for this input.
  EXPECT_EQ(PackBitsEncode(pairs.data(), 1001, packed.data()), PackBitsBound(1001));
}

// Whether `date` reads "Www Mmm dd hh:mm:ss 2021" with English day and
// month names.
bool EnglishDateOf2021(const std::string& date) {
  // Each name takes four characters with its space, so a real match starts at a multiple of 4. A
  // piece such as "on T" is found at 1 and rejected.
  const std::string days = "Mon Tue Wed Thu Fri Sat Sun ", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  const std::string shape = "Www Mmm 99 99:99:99 2021";
  // This has to come first: the substr calls and the indexing below rely on the full length.
  if (date.size() != shape.size()) return false;
  const size_t day = days.find(date.substr(0, 4)), month = months.find(date.substr(4, 4));
  if (day == std::string::npos || day % 4 != 0 || month == std::string::npos || month % 4 != 0) return false;
  // The first eight characters are the two names checked above. From here a 9 in the shape stands
  // for any digit and everything else must match exactly.
  for (size_t i = 8; i < shape.size(); ++i)
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(date[i])) : date[i] != shape[i]) return false;
  return true;
}

TEST(PsEncoders, CommentTextAndDateCannotBreakTheDocument) {
  // CR, LF and 0x7F are dropped, a backslash is doubled, and the byte 0xE9 (233) becomes its octal
  // escape \351.
  EXPECT_EQ(PostScriptCommentText("a\r\nshowpage\x7f b\\c\xE9"), "ashowpage b\\\\c\\351");
  // English names whatever the locale (a locale that is missing leaves C).
  std::setlocale(LC_TIME, "de_DE.UTF-8");
  // This time falls in the middle of January 2021, so the year is the same in every time zone.
  const std::string date = PostScriptDate(0x6000'0000);
  // The locale belongs to the whole process, so it is put back before later tests run.
  std::setlocale(LC_TIME, "C");
  EXPECT_TRUE(EnglishDateOf2021(date)) << date;
}

// The document the IO component writes for `picture` after `setup`.
struct Saved {
  bool aborting = false;
  std::string text;
};

// The setup callback runs after the picture is attached and before the save, so it can change any
// parameter the writer reads. The text is built from the stream's start and size, not from a
// terminator. The abort flag is returned for the caller to check.
Saved SavePs(TIEBitmap& picture, const std::function<void(TIOParamsVals&)>& setup = {}) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&picture);
  if (setup) setup(*io.Params);
  TMemoryStream s;
  io.SaveToStreamPS(s);
  return {io.Aborting, std::string(s.Memory(), s.Memory() + s.GetSize())};
}

// The search resumes one character after each hit, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(PsWriter, DefaultColourPage) {
  auto picture = iotest::Gradient(20, 7);
  const Saved s = SavePs(*picture);
  ASSERT_FALSE(s.aborting);
  const std::string& t = s.text;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(t.rfind("%!PS-Adobe-3.0\r\n%%Creator: ViruzIv by VaRedoduveda\r\n%%Title: No Title\r\n", 0), 0u);
  // The page count is padded with spaces to six characters; the two-page test below finds the same
  // width. The bounding box is one less than the 595 by 842 paper in each direction.
  EXPECT_NE(t.find("\r\n%%Pages: 1     \r\n%%BoundingBox: 0 0 594 841\r\n%%EndComments\r\n"), std::string::npos);
  // The width decides the fit: 595 / 20 = 29.75 points per pixel, and 7 * 29.75 = 208.25 is cut to
  // 208. The origin moves to the top of the page and the height is negative because PostScript's y
  // axis points up while the picture's rows run down.
  EXPECT_NE(t.find("%%Page: 1 1\r\n0 842 translate\r\n595 -208 scale\r\n20 7 8\r\n[ 20 0 0 7 0 0 ]\r\n"
                   "/rstr 20 string def\r\n"),
            std::string::npos);
  EXPECT_NE(t.find("true 3\r\n%%BeginData:      "), std::string::npos);
  // With "true 3" each colour component has its own data source, so every one of the 7 rows is
  // written as three blocks, each with its own terminator.
  EXPECT_EQ(Count(t, "~>\r\n"), 3u * 7);
  EXPECT_NE(t.find("~>\r\n%%EndData\r\nshowpage\r\n%%Trailer\r\nend\r\n%%EOF\r\n"), std::string::npos);
  for (const char c : t) ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F));  // Clean7Bit
}

TEST(PsWriter, PageKindsAndFits) {
  struct Case {
    const char* name;
    int32_t w, h;
    TIEPixelFormat format;
    // As the rows below show, for bilevel pictures 0 is RunLength, 1 is G4 and 2 and 3 are both G3
    // 2-D; other values fall back to G4. For colour, 3 is DCT and the other values tried give
    // RunLength.
    int compression;  // PS_Compression
    int jpegColorSpace;
    // Text that must occur somewhere in the document. In the two fit rows, 1190 by 595 is halved
    // to 595 by 297.5 and cut to 297, while 1 by 10000 would be 0.08 points wide and is raised to
    // 1.
    const char* expected;
  } const kCases[] = {
      {"bilevel default is G4", 30, 8, ie1g, 1, 2, "/K -1 /BlackIs1 true /Columns 30 /Rows 8 /EndOfLine false"},
      {"bilevel G3", 30, 8, ie1g, 2, 2, "<< /K 1 /BlackIs1 true /Columns 30"},
      {"bilevel DCT is G3 2-D", 30, 8, ie1g, 3, 2, "<< /K 1 /BlackIs1 true /Columns 30"},
      {"bilevel unknown value is G4", 30, 8, ie1g, 255, 2, "<< /K -1 "},
      {"bilevel RunLength", 30, 8, ie1g, 0, 2, "filter /RunLengthDecode filter\r\n%%BeginData:"},
      {"bilevel draws with image", 30, 8, ie1g, 0, 2, " ASCII Bytes\r\nimage\r\n"},
      {"colour DCT", 30, 8, ie24RGB, 3, 2, "<< >> /DCTDecode filter\r\nfalse 3\r\n"},
      {"gray DCT declares one component", 30, 8, ie24RGB, 3, 1, "<< >> /DCTDecode filter\r\nfalse 1\r\n"},
      {"CMYK DCT setting is written as colour", 30, 8, ie24RGB, 3, 3, "/DCTDecode filter\r\nfalse 3\r\n"},
      {"colour unknown value is RunLength", 30, 8, ie24RGB, 200, 2, "true 3\r\n"},
      {"gray picture is written as colour", 30, 8, ie8g, 1, 2, "true 3\r\n"},
      {"half-scale fit", 1190, 595, ie24RGB, 0, 2, "595 -297 scale\r\n"},
      {"thin picture keeps one point", 1, 10000, ie24RGB, 0, 2, "1 -842 scale\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::TestPicture(c.w, c.h, c.format, 256, false);
    ASSERT_TRUE(picture);
    const Saved s = SavePs(*picture, [&](TIOParamsVals& p) {
      p.PS_Compression = uint8_t(c.compression);
      p.JPEG_ColorSpace = uint8_t(c.jpegColorSpace);
    });
    ASSERT_FALSE(s.aborting);
    EXPECT_NE(s.text.find(c.expected), std::string::npos);
    EXPECT_NE(s.text.find("%%EOF\r\n"), std::string::npos);
  }
}

TEST(PsWriter, TitleCannotInjectCode) {
  auto picture = iotest::Gradient(4, 4);
  const Saved s = SavePs(*picture, [](TIOParamsVals& p) { p.PS_Title = "Holiday\r\nerasepage showpage\n%"; });
  ASSERT_FALSE(s.aborting);
  // Without its line breaks the title stays inside one comment line, where the operators in it are
  // never run. A surviving break would put "erasepage showpage" on a line of its own as code.
  EXPECT_NE(s.text.find("%%Title: Holidayerasepage showpage%\r\n%%CreationDate: "), std::string::npos);
}

TEST(PsWriter, RefusedParametersAndShortWrites) {
  struct Case {
    const char* name;
    int32_t paperW, paperH;
    // Capacity given to the short stream. The paper cases get a megabyte so that lack of space
    // cannot be what stops them. With 40 bytes the stream fills within the second header line, as
    // the first takes 16 and the second 36.
    int64_t room;
  } const kCases[] = {
      {"paper without width", 0, 842, 1 << 20},
      {"paper of negative height", 595, -1, 1 << 20},
      {"stream full in the header", 595, 842, 40},
      {"stream full in the data", 595, 842, 700},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto picture = iotest::Gradient(40, 30);
    TViruzIvIO io;
    io.SetAttachedIEBitmap(picture.get());
    io.Params->PS_PaperWidth = c.paperW;
    io.Params->PS_PaperHeight = c.paperH;
    iotest::ShortStream s(c.room);
    io.SaveToStreamPS(s);
    EXPECT_TRUE(io.Aborting);
  }
}

// The editor writes PostScript and PDF but does not read them: its own
// file opened again says so, by its name and by its content under another.
TEST(PsWriter, OurDocumentsReopenedAreRefusedAsWrittenButNotRead) {
  lftest::ScratchDir dir;
  auto picture = iotest::Gradient(9, 7);
  for (const char* name : {"page.ps", "page.eps", "page.pdf"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    TViruzIvIO saver;
    saver.SetAttachedIEBitmap(picture.get());
    saver.SaveToFile(path);
    ASSERT_FALSE(saver.Aborting);
    // The added extension hides the original one, so the second load has to recognise the format
    // from the content.
    const std::string renamed = path + ".dat";
    iotest::WriteFileBytes(renamed, iotest::ReadFileBytes(path));
    for (const std::string& file : {path, renamed}) {
      SCOPED_TRACE(file);
      TViruzIvIO io;
      io.LoadFromFile(file);
      EXPECT_TRUE(io.Aborting);
      EXPECT_EQ(io.AbortReason.Kind(), iearUnsupported);
      EXPECT_NE(DescribeAbortReason(io.AbortReason, false).find("which Lumaforge writes but does not read"),
                std::string::npos)
          << DescribeAbortReason(io.AbortReason, false);
    }
  }
}

TEST(PsWriter, SeveralPagesThroughTheDocumentInterface) {
  TIOParamsVals params;
  TMemoryStream s;
  iotest::TestProgress progress;
  // The order is begin, one call per page, then end, all on the same stream. Begin is not told how
  // many pages will follow, so the count in the header can only be settled later.
  std::unique_ptr<TIEPSContext> doc = PostScriptBegin(s, params, progress);
  ASSERT_TRUE(doc);
  auto colour = iotest::Gradient(10, 6);
  auto bilevel = iotest::TestPicture(16, 4, ie1g, 256, false);
  PostScriptAddPage(*doc, s, *colour, params, progress);
  PostScriptAddPage(*doc, s, *bilevel, params, progress);
  PostScriptEnd(doc, s, progress);
  // End takes the context by its owning pointer and leaves that empty, so no page can be added
  // afterwards by mistake.
  EXPECT_FALSE(doc);
  ASSERT_FALSE(progress.aborting);
  const std::string t(s.Memory(), s.Memory() + s.GetSize());
  EXPECT_NE(t.find("%%Pages: 2     \r\n"), std::string::npos);
  const size_t one = t.find("%%Page: 1 1\r\n"), two = t.find("%%Page: 2 2\r\n");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_EQ(Count(t, "%%Trailer"), 1u);
  // The four closing lines are 10 + 11 + 5 + 7 = 33 characters, so nothing may follow the
  // end-of-file comment.
  EXPECT_EQ(t.substr(t.size() - 33), "showpage\r\n%%Trailer\r\nend\r\n%%EOF\r\n");
}

// --- rendered by Ghostscript ---

using iotest::RenderCase;

class PsTools : public ::testing::TestWithParam<RenderCase> {};

TEST_P(PsTools, PageShowsThePicture) {
  IOTEST_REQUIRE_TOOL("gs");
  const RenderCase& c = GetParam();
  lftest::ScratchDir dir;
  // Wide enough that a colour row's blocks outgrow the interpreter's
  // read-ahead. The paper is as wide as the picture and taller, so the fit
  // draws one pixel per point.
  const int32_t w = 300, h = 40, paperH = h + 20;
  auto picture = iotest::PagePicture(w, h, c, c.compression == 3);
  ASSERT_TRUE(picture);
  const iotest::Rgba want = iotest::FromBitmap(*picture);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(picture.get());
  io.Params->PS_PaperWidth = w;
  io.Params->PS_PaperHeight = paperH;
  io.Params->PS_Compression = uint8_t(c.compression);
  io.Params->JPEG_ColorSpace = uint8_t(c.jpegColorSpace);
  io.Params->JPEG_Quality = 95;
  const auto file = dir / "page.ps";
  io.SaveToFilePS(file.string());
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioPS);
  // RunLength and fax cases have a tolerance of 0 and must match exactly; the DCT cases allow a
  // mean of 3.0 because JPEG is lossy even at quality 95.
  iotest::ExpectPageShows(iotest::RenderWithGhostscript(file, w, paperH), want, paperH, c.meanTolerance, 0);
}

// The lambda turns each case's name into the test's suffix, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Pages, PsTools,
    ::testing::Values(RenderCase{"rgb_runlength", ie24RGB, 0, 2, 0}, RenderCase{"gray_runlength", ie8g, 1, 2, 0},
                      RenderCase{"bilevel_g4", ie1g, 1, 2, 0}, RenderCase{"bilevel_g3", ie1g, 2, 2, 0},
                      RenderCase{"bilevel_dct_setting_g3", ie1g, 3, 2, 0},
                      RenderCase{"bilevel_runlength", ie1g, 0, 2, 0}, RenderCase{"rgb_dct", ie24RGB, 3, 2, 3.0},
                      RenderCase{"gray_dct", ie24RGB, 3, 1, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
