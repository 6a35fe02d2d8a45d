/*
 * Checks the stream classes and stream helpers against real scratch files and in-memory targets.
 * The file tests write through one stream, let it go out of scope, and then read the bytes back by
 * ordinary means. The buffered readers and writers are wrapped around a TMemoryStream whose
 * position or write count shows when the wrapper really touches it. Small streams that store too
 * little or raise on writing stand behind the tests of the abort flag. The string tests check both
 * the stored bytes and the reading position, since a length prefix of the wrong size would shift
 * whatever follows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "imagemodel/iestreams.h"
#include "support/testsupport.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare with contents that are not empty.
std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// --- TIEWideFileStream ---

TEST(WideFileStream, CreateTruncatesAndOpenReadsByUtf8Name) {
  lftest::ScratchDir dir;
  const auto path = dir / "Bild \xC3\xA4\xE2\x82\xAC.bin";  // "Bild ä€.bin"
  WriteWholeFile(path, "old contents that must vanish");
  {
    // The inner scope destroys the stream before the file is read back, so the comparison sees a
    // closed file. Size is checked before the write, because only then does 0 prove that creating
    // dropped the old text.
    TIEWideFileStream out(path.string(), fmCreate);
    EXPECT_EQ(out.Size(), 0);
    out.WriteBuffer("hello", 5);
  }
  EXPECT_EQ(ReadWholeFile(path), "hello");

  TIEWideFileStream in(path.string(), fmOpenRead | fmShareDenyWrite);
  char buf[8] = {};
  EXPECT_EQ(in.Read(buf, 8), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(in.Write("x", 1), 0);  // opened for reading only
}

TEST(WideFileStream, OpenForWritingKeepsLengthAndOverwritesInPlace) {
  lftest::ScratchDir dir;
  const auto path = dir / "w.bin";
  WriteWholeFile(path, "abcdef");
  {
    // Opening to write must not truncate. Two bytes written at offset 2 replace "cd" only, so "ab"
    // before them and "ef" after them survive and the length stays 6.
    TIEWideFileStream s(path.string(), fmOpenWrite | fmShareExclusive);
    s.Seek(2, soBeginning);
    s.WriteBuffer("XY", 2);
  }
  EXPECT_EQ(ReadWholeFile(path), "abXYef");
}

// One refused open: the mode tried, whether the target exists, and the system's reason expected at
// the end of the message. The text in what labels failures, but "folder" is also compared below to
// choose the scratch folder itself as the name, so renaming that case changes what is opened.
struct OpenFailure {
  const char* what;
  uint16_t mode;
  bool exists;
  const char* reason;
};

TEST(WideFileStream, RefusedModesAndMissingFilesRaiseOpenError) {
  lftest::ScratchDir dir;
  const auto existing = dir / "e.bin";
  WriteWholeFile(existing, "x");
  const OpenFailure cases[] = {
      {"access field 3", 3, true, "Invalid argument"},
      {"share field 0x50", 0x50, true, "Invalid argument"},
      {"missing file", fmOpenRead, false, "No such file or directory"},
      {"folder", fmOpenRead, true, "Is a directory"},
  };
  for (const OpenFailure& c : cases) {
    const std::string name = std::string(c.what) == "folder" ? dir.path().string()
                             : c.exists                      ? existing.string()
                                                             : (dir / "missing.bin").string();
    try {
      TIEWideFileStream s(name, c.mode);
      // Reached only when the constructor returns. ADD_FAILURE records the failure without
      // throwing, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": opened";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + name + "\". " + c.reason) << c.what;
    }
  }
}

TEST(WideFileStream, FailedCreateNamesTheFullPath) {
  lftest::ScratchDir dir;
  const std::string name = (dir / "no-such-folder" / "f.bin").string();
  try {
    // fmCreate makes the file but not its parent folder, so the missing folder is what makes this
    // fail.
    TIEWideFileStream s(name, fmCreate);
    ADD_FAILURE() << "created";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + name + "\". No such file or directory");
  }
  // A relative name is shown expanded.
  try {
    TIEWideFileStream s("surely/missing/rel.bin", fmOpenRead);
    ADD_FAILURE() << "opened";
  } catch (const EStreamError& e) {
    // The expected name is built from the current folder at the time of the check, so nothing may
    // change that folder between the open and this line. Only the quoted path is searched for, not
    // the whole message.
    const std::string full = (std::filesystem::current_path() / "surely/missing/rel.bin").string();
    EXPECT_NE(std::string(e.what()).find("\"" + full + "\""), std::string::npos) << e.what();
  }
}

// --- TIEBufferedReadStream ---

std::vector<uint8_t> Ramp(size_t n) {
  // Byte i holds i modulo 256, because the uint8_t counter wraps. A byte read back therefore tells
  // its source offset within 256: offset 290 holds 34.
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t(0));
  return v;
}

// A memory stream holding `data`, positioned at `pos`.
void Fill(TMemoryStream& s, const std::vector<uint8_t>& data, int64_t pos) {
  s.WriteBuffer(data.data(), int64_t(data.size()));
  s.SetPosition(pos);
}

TEST(BufferedReadStream, RelativeViewCountsFromCreationPosition) {
  TMemoryStream src;
  Fill(src, Ramp(300), 100);
  // The view starts at source offset 100, so it holds 300 - 100 = 200 bytes. View position 190 is
  // source offset 290, and view position 5 is source offset 105.
  TIEBufferedReadStream s(src, 16, /*relative=*/true);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 200);
  EXPECT_EQ(s.Seek(0, soEnd), 200);
  // From the end a positive offset counts back.
  EXPECT_EQ(s.Seek(10, soEnd), 190);
  uint8_t b = 0;
  EXPECT_EQ(s.Read(&b, 1), 1);
  EXPECT_EQ(b, 290 % 256);
  EXPECT_EQ(s.Seek(5, soBeginning), 5);
  EXPECT_EQ(s.Read(&b, 1), 1);
  EXPECT_EQ(b, 105);
}

TEST(BufferedReadStream, ReadsAcrossRefillsAndStopsAtSourceSize) {
  TMemoryStream src;
  const auto data = Ramp(100);
  Fill(src, data, 0);
  TIEBufferedReadStream s(src, 7, false);
  std::vector<uint8_t> out(100);
  // Reads of 3 do not line up with the 7-byte buffer: the third one wants bytes 6 to 8, which
  // straddles the end of the first 7. The 32 reads stop at 96 and leave 4 bytes for the short read
  // below.
  for (size_t i = 0; i < 96; i += 3) ASSERT_EQ(s.Read(out.data() + i, 3), 3);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 96, data.begin()));
  uint8_t tail[10];
  EXPECT_EQ(s.Read(tail, 10), 4);  // only 4 left
  EXPECT_EQ(tail[3], 99);
  EXPECT_EQ(s.Read(tail, 10), 0);
  EXPECT_EQ(s.Read(tail, 0), 0);
}

TEST(BufferedReadStream, LargeReadGrowsBufferButNotPastTheData) {
  TMemoryStream src;
  const auto data = Ramp(5000);
  Fill(src, data, 0);
  TIEBufferedReadStream s(src, 1024, false);
  std::vector<uint8_t> out(3000);
  // The request is larger than the 1024-byte buffer, which grows to exactly 3000. The next read
  // then continues at offset 3000, whose byte is 3000 % 256 = 184.
  EXPECT_EQ(s.Read(out.data(), 3000), 3000);
  EXPECT_EQ(s.BufferSize(), 3000);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  EXPECT_EQ(s.Read(out.data(), 100), 100);
  EXPECT_EQ(s.BufferSize(), 3000);  // kept for the rest of the stream's life
  EXPECT_EQ(out[0], 3000 % 256);

  // A count far beyond the data allocates only what is left.
  std::vector<uint8_t> big(2000);
  s.SetPosition(4000);
  // From 4000 of 5000 only 1000 bytes remain, so a request for 2^40 must be cut down before any
  // memory is sized by it. The 2000-byte target is large enough for what is really delivered.
  EXPECT_EQ(s.Read(big.data(), int64_t(1) << 40), 1000);
  EXPECT_LE(s.BufferSize(), 3000);
}

// A seek inside the block in hand reads nothing from the source: a page of
// 250,000 strips at one offset read its 500 KB block again for each strip.
TEST(BufferedReadStream, SeeksInsideTheBlockReadNothingAgain) {
  TMemoryStream src;
  const auto data = Ramp(1000);
  Fill(src, data, 0);
  TIEBufferedReadStream s(src, 256, false);
  uint8_t b = 0;
  for (int64_t at : {10, 200, 0, 255, 10}) {
    // Position 999 acts as a tripwire: a refill would move the source away from it. Even the first
    // pass must leave it alone, so the test counts on bytes 0 to 255 being in hand once the
    // constructor is done. Offset 255 is the last one inside that block.
    src.SetPosition(999);  // where a refill would move it
    s.SetPosition(at);
    ASSERT_EQ(s.Read(&b, 1), 1);
    EXPECT_EQ(b, data[size_t(at)]);
    EXPECT_EQ(src.Position(), 999);
  }
  // The block's end and beyond refill; before the block too.
  for (int64_t at : {256, 700, 100}) {
    s.SetPosition(at);
    ASSERT_EQ(s.Read(&b, 1), 1);
    EXPECT_EQ(b, data[size_t(at)]);
  }
}

TEST(BufferedReadStream, ShrunkSourceReadsZerosNotStaleBytes) {
  TMemoryStream src;
  Fill(src, std::vector<uint8_t>(64, 0xAB), 0);
  TIEBufferedReadStream s(src, 16, false);
  src.SetSize(20);  // the end is still the size taken at creation
  s.SetPosition(16);
  uint8_t out[16];
  // The view still believes in 64 bytes, so the full count of 16 is returned. Only source bytes 16
  // to 19 still exist, which makes out[3] the last real byte and out[4] the first zero.
  EXPECT_EQ(s.Read(out, 16), 16);
  EXPECT_EQ(out[3], 0xAB);
  EXPECT_EQ(out[4], 0);
}

TEST(BufferedReadStream, WriteRaises) {
  TMemoryStream src;
  TIEBufferedReadStream s(src, 8, false);
  try {
    // Writing raises here instead of returning 0 as TIEMemStream does. The WriteOrAbort and
    // buffered write tests below use this stream as their raising target.
    s.Write("x", 1);
    ADD_FAILURE();
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "TIEBufferedReadStream cannot write!");
  }
}

// --- TIEMemStream and TNulStream ---

TEST(MemStream, ReadsCallerBlockAndIgnoresWrites) {
  const char block[] = "0123456789";
  // The length is 10, not the array's 11 bytes, which keeps the terminating zero out of the
  // stream.
  TIEMemStream s(block, 10);
  char out[8] = {};
  // A negative offset counts back from the end here, unlike in TIEBufferedReadStream and
  // TNulStream, where a positive one does.
  EXPECT_EQ(s.Seek(-3, soEnd), 7);
  EXPECT_EQ(s.Read(out, 8), 3);
  EXPECT_EQ(std::string(out, 3), "789");
  EXPECT_EQ(s.Write("zz", 2), 0);
  s.SetSize(100);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(std::string(block), "0123456789");
  // The position was 10, so the target would be -40; it is held at 0 instead of failing.
  EXPECT_EQ(s.Seek(-50, soCurrent), 0);
}

TEST(NulStream, CountsWithoutStoring) {
  TNulStream s;
  EXPECT_EQ(s.Write(nullptr, 10), 10);
  EXPECT_EQ(s.Seek(4, soBeginning), 4);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Seek(3, soEnd), 7);
  EXPECT_EQ(s.Size(), 10);
  // Seeking from 7 by 20 passes the end at 10, and the size follows to 27. The earlier seeks stay
  // inside the 10 bytes and leave the size as it was.
  EXPECT_EQ(s.Seek(20, soCurrent), 27);
  EXPECT_EQ(s.Size(), 27);
  EXPECT_EQ(s.Read(nullptr, int64_t(1) << 40), int64_t(1) << 40);  // no memory touched
}

// --- WriteOrAbort ---

// Accepts only the first `room` bytes.
class ShortStream : public TMemoryStream {
 public:
  explicit ShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // Room is measured against the bytes already stored. With room for 4 and "ab" held, "cdef" is
    // cut to min(4, 4 - 2) = 2 bytes. Once full, the result is 0 and the base class is not called.
    const int64_t n = std::min(count, room_ - Size());
    return n > 0 ? TMemoryStream::Write(buffer, n) : 0;
  }

 private:
  int64_t room_;
};

TEST(WriteOrAbort, ShortWriteSetsTheFlagAndKeepsTheBytesWritten) {
  ShortStream s(4);
  std::atomic<bool> aborting{false};
  WriteOrAbort(s, aborting, "ab", 2);
  EXPECT_FALSE(aborting);
  WriteOrAbort(s, aborting, "cdef", 4);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size())), "abcd");
  // A later full write never clears it.
  TMemoryStream ok;
  WriteOrAbort(ok, aborting, "x", 1);
  EXPECT_TRUE(aborting);
}

TEST(WriteOrAbort, RaisingStreamAndProgressRecordFlag) {
  TMemoryStream src;
  TIEBufferedReadStream readOnly(src, 8, false);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  WriteOrAbort(readOnly, progress, "x", 1);  // the stream raises; the flag reports it
  EXPECT_TRUE(aborting);
  // With no flag attached there is nowhere to report the failure, yet the stream's exception must
  // still not reach the caller.
  TIOProgressRecord noFlag;
  EXPECT_NO_THROW(WriteOrAbort(readOnly, noFlag, "x", 1));
}

// --- TIEBufferedWriteStream ---

class CountingStream : public TMemoryStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    // Counts calls that arrive, not bytes, so a test can tell collected writes from writes passed
    // straight on.
    ++writes;
    return TMemoryStream::Write(buffer, count);
  }
  int writes = 0;
};

TEST(BufferedWriteStream, CollectsSmallWritesAndKeepsTheirOrderAcrossSeeks) {
  CountingStream target;
  std::atomic<bool> aborting{false};
  {
    // Declared inside the scope, after the target and the flag, because its destructor still
    // writes to the one and may set the other.
    TIEBufferedWriteStream s(target, aborting, 8);
    EXPECT_EQ(s.Write("abc", 3), 3);
    // 3 + 5 bytes fill the block of 8 exactly, and a full block is still held until the next write
    // needs room.
    EXPECT_EQ(s.Write("defgh", 5), 5);
    EXPECT_EQ(target.writes, 0);
    EXPECT_EQ(s.Write("ij", 2), 2);  // the full block goes out first
    EXPECT_EQ(target.writes, 1);
    EXPECT_EQ(s.Position(), 10);               // what is held goes out before a seek
    EXPECT_EQ(s.Write("0123456789", 10), 10);  // a block's size or more is passed on
    // The three writes are the block of 8, the held "ij" sent out by the Position call, and the 10
    // bytes passed on directly.
    EXPECT_EQ(target.writes, 3);
    s.SetPosition(0);
    EXPECT_EQ(s.Write("X", 1), 1);
    EXPECT_EQ(s.Size(), 20);
    // The held "X" must reach offset 0 before the position moves. If it stayed in the buffer it
    // would land at offset 20, and the "a" would survive.
    s.SetPosition(20);
    EXPECT_EQ(s.Write("!", 1), 1);
  }  // the last byte goes out on destruction
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.Memory()), size_t(target.Size())),
            "Xbcdefghij0123456789!");
  EXPECT_FALSE(aborting);
}

TEST(BufferedWriteStream, TargetTakingLessSetsTheFlag) {
  ShortStream shortTarget(4);
  std::atomic<bool> aborting{false};
  TIEBufferedWriteStream s(shortTarget, aborting, 8);
  // The buffer accepts all 6 bytes although the target has room for 4. The shortage shows only
  // when Flush passes them on, so a full count from Write does not prove the bytes were stored.
  EXPECT_EQ(s.Write("abcdef", 6), 6);
  EXPECT_FALSE(aborting);
  EXPECT_FALSE(s.Flush());
  EXPECT_TRUE(aborting);
  // A raising target, found only on destruction, sets it too.
  TMemoryStream src;
  TIEBufferedReadStream readOnly(src, 8, false);
  std::atomic<bool> second{false};
  // The inner scope makes the destructor, and with it the failing write, run inside the macro. By
  // default an exception leaving a destructor ends the program, so the failure has to come out
  // through the flag.
  EXPECT_NO_THROW({
    TIEBufferedWriteStream r(readOnly, second, 8);
    r.Write("x", 1);
  });
  EXPECT_TRUE(second);
}

// --- length-prefixed strings ---

TEST(StreamStrings, RoundTripAndLayout) {
  TMemoryStream s;
  WriteStringToStream(s, "Layer 1");
  WriteStringToStream(s, "");
  // The length is stored as four bytes, lowest first, followed by the characters without a
  // terminator. Two strings of 7 and 0 characters take 4 + 7 + 4 = 15 bytes.
  const uint8_t head[4] = {7, 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.Memory(), head, 4), 0);
  EXPECT_EQ(s.Size(), 4 + 7 + 4);
  s.SetPosition(0);
  // The outputs start with text so that a read which leaves its argument untouched is noticed.
  std::string a = "junk", b = "junk", c = "junk";
  EXPECT_TRUE(ReadStringFromStream(s, a));
  EXPECT_EQ(a, "Layer 1");
  EXPECT_TRUE(ReadStringFromStream(s, b));
  EXPECT_EQ(b, "");
  EXPECT_EQ(s.Position(), 15);              // the empty string took exactly 4 bytes
  EXPECT_TRUE(ReadStringFromStream(s, c));  // nothing left: empty
  EXPECT_EQ(c, "");
}

TEST(StreamStrings, HostileLengthsFailWithoutAllocating) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Read lowest byte first, the first prefix is 2147483647 with two bytes behind it, and the third
  // is -2147483648 as a signed value. The last has only two of its four length bytes, which is a
  // failure, whereas a stream with nothing left at all reads as an empty string.
  const Case cases[] = {
      {"length beyond the data", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}},
      {"one byte short", {3, 0, 0, 0, 'a', 'b'}},
      {"negative length", {0, 0, 0, 0x80}},
      {"truncated length", {5, 0}},
  };
  for (const Case& c : cases) {
    TIEMemStream s(c.bytes.data(), int64_t(c.bytes.size()));
    std::string out = "junk";
    EXPECT_FALSE(ReadStringFromStream(s, out)) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
}

}  // namespace
