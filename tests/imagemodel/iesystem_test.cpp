/*
 * Checks the system helpers: the debug log, folders and file sizes, clipboard access, font styles,
 * gray colour tables and text conversion. Several of them are steered by globals, namely
 * DebugLogFileName, ClipboardAccess and the process's current folder. Each test that changes one
 * puts it back, since the tests share a process. The log tests read the finished file line by
 * line, and the clipboard tests install a fake that counts attempts. The Base64 results are
 * compared with short known texts and with the output of the base64 tool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedebuglog.h"
#include "imagemodel/iestreams.h"
#include "imagemodel/iesystem.h"
#include "support/testsupport.h"
#include "support/tooltests.h"

namespace {

// Line ends are stripped. A missing file gives no lines, so a log that was never created shows up
// as a wrong count.
std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Sets the log's file name for one test and clears it afterwards.
struct LogTo {
  // The name is a global, so the destructor clears it even when an ASSERT leaves the test early.
  // Guards do not nest: the destructor clears the name and does not restore an earlier one.
  explicit LogTo(const std::string& name) { DebugLogFileName = name; }
  ~LogTo() { DebugLogFileName.clear(); }
};

// --- debug log ---

TEST(DebugLog, OffWhenNoNameIsSet) {
  // Run in an empty folder: no file of any name may appear there.
  lftest::ScratchDir dir;
  // The current folder belongs to the whole process. It is put back before the test ends, or later
  // relative names would resolve inside the scratch folder.
  const auto cwdBefore = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  DebugLogFileName.clear();
  DebugLog("nothing");
  std::filesystem::current_path(cwdBefore);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DebugLog, CreatesTheFileAndAppendsStampedLines) {
  lftest::ScratchDir dir;
  const auto log = dir / "trace.log";
  LogTo on(log.string());
  DebugLog("first");
  DebugLog("TIEBitmap.RenderToCanvas: begin");
  const auto lines = Lines(log);
  // This is an ASSERT because the checks below index lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    // "YYYY-MM-DD HH:MM:SS : message"
    ASSERT_GE(l.size(), 22u) << l;
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l[10], ' ');
    EXPECT_EQ(l[13], ':');
    // Date, space and time take 10 + 1 + 8 = 19 characters and the separator takes 3, so the
    // message starts at 22.
    EXPECT_EQ(l.substr(19, 3), " : ");
  }
  EXPECT_EQ(lines[0].substr(22), "first");
  EXPECT_EQ(lines[1].substr(22), "TIEBitmap.RenderToCanvas: begin");
}

TEST(DebugLog, UnwritableLogNeverThrows) {
  lftest::ScratchDir dir;
  LogTo on((dir / "missing-folder" / "x.log").string());
  EXPECT_NO_THROW(DebugLog("lost"));
  LogTo onFolder(dir.path().string());  // a folder cannot be appended to
  EXPECT_NO_THROW(DebugLog("lost"));
}

TEST(DebugLog, ConcurrentLinesStayWhole) {
  lftest::ScratchDir dir;
  const auto log = dir / "mt.log";
  LogTo on(log.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) DebugLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const auto lines = Lines(log);
  // 4 threads with 50 lines each make 200. The order between threads is left open; only lost,
  // merged or torn lines fail.
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& l : lines) EXPECT_EQ(l.substr(19, 10), " : thread ") << l;
}

// --- files and folders ---

TEST(SystemFiles, ForceDirectoriesAndSizes) {
  lftest::ScratchDir dir;
  // The trailing slash is deliberate input: both missing levels must be created and the empty last
  // part must do no harm.
  const std::string deep = (dir / "a" / "b").string() + "/";
  EXPECT_FALSE(IEDirectoryExists((dir / "a").string()));
  IEForceDirectories(deep);
  EXPECT_TRUE(IEDirectoryExists((dir / "a").string()));
  EXPECT_TRUE(IEDirectoryExists((dir / "a" / "b").string()));
  EXPECT_NO_THROW(IEForceDirectories("/"));
  try {
    IEForceDirectories("");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot Create Directory");
  }

  const auto f = dir / "f.bin";
  std::ofstream(f, std::ios::binary) << std::string(1234, 'x');
  EXPECT_FALSE(IEDirectoryExists(f.string()));
  EXPECT_EQ(IEGetFileSize(f.string()), 1234);
  // -1 covers both a missing file and a folder, which keeps them apart from an empty file of size
  // 0.
  EXPECT_EQ(IEGetFileSize((dir / "none").string()), -1);
  EXPECT_EQ(IEGetFileSize(dir.path().string()), -1);
}

// --- clipboard ---

class FakeClipboard : public IEClipboardAccess {
 public:
  int failuresBeforeOpen = 0;
  int attempts = 0;
  // Fails the first failuresBeforeOpen calls and then succeeds: with 3, the fourth call opens.
  bool TryOpen() override { return ++attempts > failuresBeforeOpen; }
  std::vector<TIEClipboardFormat> Formats() override {
    // Two names differ only in case, so a lookup that ignores case has two candidates and must
    // return the earlier, 0xC101.
    return {{"", 2}, {"VIRUZIV RAW FORMAT", 0xC101}, {"PNG", 0xC102}, {"viruziv raw format", 0xC103}};
  }
};

TEST(Clipboard, FormatLookupAndPatientOpen) {
  EXPECT_EQ(FindClipboardFormat("PNG"), 0u);  // no clipboard hooked up
  EXPECT_FALSE(OpenClipboardRetry());

  FakeClipboard clip;
  // The global now points at a local object, so it must be cleared before this function returns.
  ClipboardAccess = &clip;
  EXPECT_EQ(ClipboardFormatList().size(), 4u);
  EXPECT_EQ(FindClipboardFormat("Viruziv Raw Format"), 0xC101u);  // first match, any case
  EXPECT_EQ(FindClipboardFormat("png"), 0xC102u);
  EXPECT_EQ(FindClipboardFormat("GIF"), 0u);

  clip.failuresBeforeOpen = 3;
  EXPECT_TRUE(OpenClipboardRetry());
  EXPECT_EQ(clip.attempts, 4);
  clip.attempts = 0;
  clip.failuresBeforeOpen = 100;
  EXPECT_FALSE(OpenClipboardRetry());
  // Retrying is bounded: ten attempts, then false.
  EXPECT_EQ(clip.attempts, 10);
  ClipboardAccess = nullptr;
}

// --- fonts and colour tables ---

TEST(SystemHelpers, FontStylesFromLogFont) {
  EXPECT_EQ(LogFontToFontStyles(nullptr), 0);
  TLogFont lf;
  // One below the bold limit: 699 adds no bold style, 700 below does.
  lf.lfWeight = 699;
  lf.lfUnderline = 1;
  EXPECT_EQ(LogFontToFontStyles(&lf), fsUnderline);
  lf.lfWeight = 700;
  lf.lfItalic = 1;
  lf.lfStrikeOut = 1;
  EXPECT_EQ(LogFontToFontStyles(&lf), fsBold | fsItalic | fsUnderline | fsStrikeOut);
}

TEST(SystemHelpers, GrayColorTables) {
  TBitmap bmp;
  ASSERT_TRUE(bmp.SetPixelFormat(pf8bit));
  ASSERT_TRUE(bmp.SetSize(2, 2));
  SetGrayColorTable(bmp);
  EXPECT_TRUE(IsGrayColorTable(bmp));
  const TPaletteEntry red{200, 10, 10, 0};
  // Replaces entry 17 alone. A single entry that is not gray is enough to make the whole table
  // count as not gray.
  bmp.SetPaletteEntries(17, 1, &red);
  EXPECT_FALSE(IsGrayColorTable(bmp));

  TIEBitmap ie(2, 2, ie8p);
  CopyColorTableToPalette(bmp, ie);
  TRGB c;
  ie.GetPaletteEntry(17, c);
  // TPaletteEntry is filled red first and TRGB blue first, so {200, 10, 10} has to arrive as {10,
  // 10, 200}. Entry 200 was not touched and still holds its own index in all three channels.
  EXPECT_EQ(c, (TRGB{10, 10, 200}));
  ie.GetPaletteEntry(200, c);
  EXPECT_EQ(c, (TRGB{200, 200, 200}));

  // A bitmap without a colour table counts as gray; a 1-bit one compares
  // only its two entries.
  TBitmap rgb;
  ASSERT_TRUE(rgb.SetPixelFormat(pf24bit));
  EXPECT_TRUE(IsGrayColorTable(rgb));
  TBitmap mono;
  ASSERT_TRUE(mono.SetPixelFormat(pf1bit));
  // Gray means that entry i has the value i in each channel, so the second entry is 1 here, not
  // 255.
  const TPaletteEntry ramp[2] = {{0, 0, 0, 0}, {1, 1, 1, 0}};
  mono.SetPaletteEntries(0, 2, ramp);
  EXPECT_TRUE(IsGrayColorTable(mono));
}

// --- text ---

TEST(SystemText, FloatToStrPointUsesADot) {
  struct Case {
    double v;
    const char* text;
  };
  // One third is cut to 15 significant digits, and a whole number gets neither a dot nor zeros.
  for (const Case& c : {Case{1.5, "1.5"}, Case{-0.25, "-0.25"}, Case{3.0, "3"}, Case{1.0 / 3.0, "0.333333333333333"}}) {
    std::string s;
    FloatToStrPoint(s, c.v);
    EXPECT_EQ(s, c.text) << c.v;
  }
}

std::string Base64Of(const std::string& data, int32_t lineLength) {
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::string text;
  StreamToBase64Text(s, text, lineLength);
  return text;
}

TEST(SystemText, Base64LinesAndPadding) {
  EXPECT_EQ(Base64Of("abc", 76), "YWJj\n");
  EXPECT_EQ(Base64Of("ab", 76), "YWI=\n");
  EXPECT_EQ(Base64Of("a", 76), "YQ==\n");
  EXPECT_EQ(Base64Of("", 76), "");
  // 57 bytes are 19 groups of 3, which encode to 19 * 4 = 76 characters and fill one line exactly.
  const std::string line57 = Base64Of(std::string(57, 'x'), 76);
  EXPECT_EQ(line57.size(), 77u);  // one line of 76, no empty line after it
  EXPECT_EQ(line57.back(), '\n');
  EXPECT_EQ(Base64Of("abcdef", 4), "YWJj\nZGVm\n");
  // A line length of 0 gives the same text as 4: one group of four characters on each line.
  EXPECT_EQ(Base64Of("abcdef", 0), "YWJj\nZGVm\n");
}

TEST(SystemTextTools, Base64MatchesCoreutilsOnLargeData) {
  LFTEST_REQUIRE_TOOL("base64");
  lftest::ScratchDir dir;
  std::mt19937 rng(7);
  // Longer than the routine's read step and not a multiple of 3 or 57.
  std::string data(3 * 16384 * 2 + 58, '\0');
  // The fixed seed makes the data the same on each run. The length is 98362, which leaves 1 byte
  // after the last group of 3, so the padding is covered as well.
  for (char& c : data) c = char(rng());
  const auto in = dir / "in.bin";
  std::ofstream(in, std::ios::binary) << data;
  const auto out = dir / "out.txt";
  const std::string cmd = "base64 -w 76 '" + in.string() + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream ref(out, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(ref)), {});
  EXPECT_EQ(Base64Of(data, 76), expected);
  // Starting mid-stream encodes from the position on.
  TIEMemStream s(data.data(), int64_t(data.size()));
  s.SetPosition(int64_t(data.size()) - 3);
  std::string tail;
  StreamToBase64Text(s, tail, 76);
  // The last 3 bytes become 4 characters and a line end.
  EXPECT_EQ(tail.size(), 5u);
}

}  // namespace
