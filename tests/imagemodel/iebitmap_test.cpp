/*
 * Checks how TIEBitmap lays out, places and hands over its pixel storage, in memory, in a
 * temporary file or in a system bitmap. The placement tests set the global MemoryThreshold before
 * constructing a buffer, because the buffer takes its own copy at construction; Allocate weighs
 * the storage size against that copy and may move the buffer. Pixels are reached by rows through
 * GetScanline. In a file-backed buffer a row's bytes reach the file when the row is released, so
 * several tests release rows before they check or copy.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "support/testsupport.h"

namespace {

// Sets the process-wide memory threshold and temporary folder for one test
// and restores them afterwards.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests overwrite this global, so it has to be saved before the test body runs. TearDown puts
    // it back even after a failed ASSERT, which leaves just the body.
    saved_ = MemoryThreshold;
    TempDirectory = scratch.path().string() + "/";
  }
  void TearDown() override {
    MemoryThreshold = saved_;
    TempDirectory.clear();
  }
  lftest::ScratchDir scratch;
  int32_t saved_ = -1;
};

TEST_F(BitmapTest, RowLengthsAndFormatTables) {
  struct Case {
    int32_t width;
    TIEPixelFormat pf;
    int32_t align;
    int32_t rowLen;
    int32_t bits;
    int32_t channels;
  };
  // Row length is width times bits, rounded up to the alignment in bits, then divided by 8: 33
  // pixels of ie1g need 33 bits, rounded to 64 bits or 8 bytes. 3 pixels of ie24RGB need 72 bits,
  // which give 12 bytes at alignment 32 and 9 at alignment 8.
  const Case cases[] = {
      {1, ie24RGB, 32, 4, 24, 3},   {33, ie1g, 32, 8, 1, 1},     {3, ie24RGB, 32, 12, 24, 3}, {3, ie24RGB, 8, 9, 24, 3},
      {5, ieRGB48, 32, 32, 48, 3},  {7, ieCMYK, 32, 28, 32, 4},  {2, ieGray16, 32, 4, 16, 1}, {3, ie32f, 32, 12, 32, 1},
      {3, ieCIELab, 32, 12, 24, 3}, {1, ieRGBA32, 32, 4, 32, 4}, {5, ie8p, 32, 8, 8, 1},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    b.RowAlign = c.align;
    ASSERT_TRUE(b.Allocate(c.width, 2, c.pf)) << int(c.pf);
    EXPECT_EQ(b.GetRowLen(), c.rowLen) << int(c.pf);
    EXPECT_EQ(b.GetBitCount(), c.bits);
    EXPECT_EQ(b.GetChannelCount(), c.channels);
    EXPECT_EQ(b.GetPaletteLength(), c.pf == ie8p ? 256 : 0);
  }
}

TEST_F(BitmapTest, SmallBuffersMoveFromTempFileToMemory) {
  MemoryThreshold = -1;
  TIEBitmap b;
  EXPECT_EQ(b.Location, ieInTempFile);
  ASSERT_TRUE(b.Allocate(1, 1, ie24RGB));
  EXPECT_EQ(b.Location, ieInMemory);
  EXPECT_EQ(b.StorageSize(), 4);
  // Memory rows are bottom-up and 32-byte aligned.
  ASSERT_TRUE(b.Allocate(4, 3, ie8g));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Bits) % 32, 0u);
  // Rows are 4 bytes long, so row 0 lies 2 x 4 = 8 bytes above Bits and the last row starts at
  // Bits itself.
  EXPECT_EQ(b.GetScanline(0), b.Bits + 2 * b.RowLen);
  EXPECT_EQ(b.GetScanline(2), b.Bits);
}

TEST_F(BitmapTest, ThresholdDecidesTheLocation) {
  // A size equal to the threshold stays where it is.
  MemoryThreshold = 12;  // 3 x 1 ie24RGB = 12 bytes
  TIEBitmap inFile;
  ASSERT_TRUE(inFile.Allocate(3, 1, ie24RGB));
  EXPECT_EQ(inFile.Location, ieInTempFile);
  TIEBitmap inMemory;
  inMemory.SetLocation(ieInMemory);
  ASSERT_TRUE(inMemory.Allocate(3, 1, ie24RGB));
  EXPECT_EQ(inMemory.Location, ieInMemory);
  // Threshold 0: everything of at least one byte goes to a file...
  MemoryThreshold = 0;
  TIEBitmap zero;
  zero.SetLocation(ieInMemory);
  ASSERT_TRUE(zero.Allocate(1, 1, ie8g));
  EXPECT_EQ(zero.Location, ieInTempFile);
  // ...and to memory when the file cannot be made.
  TempDirectory = (scratch.path() / "missing").string() + "/";
  TIEBitmap fallback;
  ASSERT_TRUE(fallback.Allocate(1, 1, ie8g));
  EXPECT_EQ(fallback.Location, ieInMemory);
}

TEST_F(BitmapTest, AutomaticThreshold) {
  // The result is half the given amount, rounded down: 4294967295 gives 2147483647. An amount of 0
  // gives a fixed 32 MiB instead.
  EXPECT_EQ(AutomaticMemoryThreshold(0), 33554432);
  EXPECT_EQ(AutomaticMemoryThreshold(0xFFFFFFFFLL), 2147483647);
  EXPECT_EQ(AutomaticMemoryThreshold(int64_t(16) << 30), int64_t(8) << 30);
  MemoryThreshold = 777;
  TIEBitmap b;
  EXPECT_EQ(b.MemoryThreshold, 777);
  MemoryThreshold = 1;  // later changes do not reach existing buffers
  EXPECT_EQ(b.MemoryThreshold, 777);
}

TEST_F(BitmapTest, TempFileRowsAreMappedOneAtATime) {
  MemoryThreshold = 0;
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(8, 10, ie8g));
  ASSERT_EQ(b.Location, ieInTempFile);
  static_cast<uint8_t*>(b.GetScanline(5))[0] = 42;
  b.GetScanline(6);  // releases row 5 into the file
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(5))[0], 42);
  // Read-only access loses writes.
  b.Access = ieaRead;
  // Row 5 was last requested while writing was allowed; even so the 7 must be gone once row 6 has
  // taken its place and row 5 is read again.
  static_cast<uint8_t*>(b.GetScanline(5))[0] = 7;
  b.GetScanline(6);
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(5))[0], 42);
  b.Access = ieaRead | ieaWrite;
  // A locked row stays valid next to the mapped one and is written back on
  // unlock.
  auto* row2 = static_cast<uint8_t*>(b.LockScanline(2));
  auto* row3 = static_cast<uint8_t*>(b.GetScanline(3));
  row2[1] = 2;
  row3[1] = 3;
  b.UnlockScanline(2);
  b.UnlockScanline(9);  // not locked: nothing
  // Row 3 is still mapped at this point; releasing it makes both checks below read what reached
  // the file.
  b.ReleaseMappedRows();
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(2))[1], 2);
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(3))[1], 3);
  EXPECT_FALSE(b.StorageFailed());
}

TEST_F(BitmapTest, FailedFileAccessIsReported) {
  MemoryThreshold = 0;
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(8, 10, ie8g));
  ASSERT_EQ(b.Location, ieInTempFile);
  // Swap the file for one that takes no writes, as a failing disk would.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  // dup2 puts /dev/null behind the descriptor number the stream already holds, so the buffer goes
  // on using it unaware. Reads then return no bytes, and writes fail because the descriptor was
  // opened read-only.
  ASSERT_GE(::dup2(readOnly, b.FileBuffer->Stream->Handle()), 0);
  ::close(readOnly);
  static_cast<uint8_t*>(b.GetScanline(5))[0] = 42;
  // Asking for row 6 makes the buffer write row 5 back, which cannot succeed. The caller still
  // gets a usable row pointer, so the failure has to be looked for in StorageFailed.
  auto* row = static_cast<uint8_t*>(b.GetScanline(6));
  EXPECT_TRUE(b.StorageFailed());
  EXPECT_EQ(row[0], 0);  // zeros, never stale bytes
}

TEST_F(BitmapTest, ReallocateWithSameArgumentsKeepsPixelsAndAlpha) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(4, 4, ie24RGB));
  static_cast<uint8_t*>(b.GetScanline(1))[0] = 99;
  ASSERT_NE(b.GetAlphaChannel(), nullptr);
  EXPECT_TRUE(b.Allocate(4, 4, ie24RGB));
  EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(1))[0], 99);
  EXPECT_TRUE(b.HasAlphaChannel());
  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST_F(BitmapTest, AllocateClearedLeavesWhatFillZeroLeaves) {
  // Reused storage holds the old pixels: they are cleared too.
  TIEBitmap b;
  b.SetLocation(ieInMemory);
  b.MemoryThreshold = INT64_MAX;
  ASSERT_TRUE(b.AllocateCleared(5, 3, ie24RGB));
  // The row is 5 x 3 = 15 bytes padded to 16; the memset dirties the padding byte too, and the
  // comparison below covers it.
  std::memset(b.GetScanline(1), 0x5A, size_t(b.GetRowLen()));
  ASSERT_TRUE(b.AllocateCleared(5, 3, ie24RGB));
  const std::vector<uint8_t> zeros(size_t(b.GetRowLen()), 0);
  for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(b.GetScanline(y), zeros.data(), zeros.size()), 0) << y;
  // Formats whose Fill(0) is not zero bytes get Fill's pixels, fresh or not.
  for (const TIEPixelFormat pf : {ieCMYK, ieCIELab}) {
    TIEBitmap filled, cleared;
    for (TIEBitmap* x : {&filled, &cleared}) {
      x->SetLocation(ieInMemory);
      x->MemoryThreshold = INT64_MAX;
    }
    // Both formats exceed the 1048576 bytes at which LargeAlloc changes allocator: 700 x 4 x 500 =
    // 1400000 for ieCMYK and 700 x 3 x 500 = 1050000 for ieCIELab.
    ASSERT_TRUE(filled.Allocate(700, 500, pf));  // a block from the system
    filled.Fill(0);
    ASSERT_TRUE(cleared.AllocateCleared(700, 500, pf));
    EXPECT_EQ(std::memcmp(filled.GetScanline(499), cleared.GetScanline(499), size_t(filled.GetRowLen())), 0) << pf;
  }
}

TEST_F(BitmapTest, RefusedSizes) {
  struct Case {
    int32_t w, h;
    TIEPixelFormat pf;
  };
  const Case cases[] = {
      {0, 10, ie8g},      {10, -1, ie8g},     {10, 10, ieNoFormat},
      {1000001, 1, ie8g}, {1, 1000001, ie8g}, {1000000, 1000000, ieRGB48},  // 6 TB
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.pf)) << c.w << "x" << c.h;
    // A refused request still records the pixel format that was asked for, while both sides fall
    // to 0, so callers must test IsEmpty and not PixelFormat.
    EXPECT_EQ(b.Width, 0);
    EXPECT_EQ(b.Height, 0);
    EXPECT_EQ(b.PixelFormat, c.pf);
    EXPECT_TRUE(b.IsEmpty());
  }
}

TEST_F(BitmapTest, FreeImageKeepsFormatAndLocation) {
  TIEBitmap b;
  b.SetLocation(ieInMemory);
  ASSERT_TRUE(b.Allocate(3, 3, ie8p));
  b.FreeImage(true);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat, ie8p);
  EXPECT_EQ(b.Location, ieInMemory);
  // The palette goes with the pixels although the format stays ie8p, so a paletted format does not
  // imply a filled palette.
  EXPECT_EQ(b.PaletteLength, 0);
}

TEST_F(BitmapTest, MoveStorageHandsEverythingOver) {
  for (int32_t threshold : {-1, 0}) {
    MemoryThreshold = threshold;
    TIEBitmap a, b;
    ASSERT_TRUE(a.Allocate(4, 3, ie8p));
    a.Palette[7] = TRGB{1, 2, 3};
    static_cast<uint8_t*>(a.GetScanline(2))[3] = 55;
    // In the threshold 0 pass this puts the 55 into the file before the storage changes owner.
    a.ReleaseMappedRows();
    a.GetAlphaChannel();
    a.MoveStorageTo(b);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.PixelFormat, ieNoFormat);
    EXPECT_TRUE(a.Reallocate);
    EXPECT_EQ(b.Width, 4);
    EXPECT_EQ(b.PixelFormat, ie8p);
    EXPECT_EQ(b.Palette[7], (TRGB{1, 2, 3}));
    EXPECT_EQ(static_cast<uint8_t*>(b.GetScanline(2))[3], 55);
    EXPECT_TRUE(b.HasAlphaChannel());
    // The emptied buffer can be allocated again.
    EXPECT_TRUE(a.Allocate(2, 2, ie8g));
  }
}

TEST_F(BitmapTest, AssignCopiesAcrossLocations) {
  MemoryThreshold = 0;
  TIEBitmap src;
  ASSERT_TRUE(src.Allocate(5, 4, ie24RGB));
  // Writes the 5 x 3 = 15 pixel bytes of a row and leaves the padding alone; index 14, read below,
  // is the last of them and holds 31 in row 3.
  for (int y = 0; y < 4; ++y) std::memset(src.GetScanline(y), 10 * y + 1, 15);
  src.ReleaseMappedRows();
  // src took its threshold when it was constructed, so this affects dst alone and the copy runs
  // from file to memory.
  MemoryThreshold = -1;
  TIEBitmap dst;
  dst.Assign(&src);
  ASSERT_EQ(dst.Location, ieInMemory);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(static_cast<uint8_t*>(dst.GetScanline(y))[14], 10 * y + 1);
  EXPECT_EQ(src.Access, ieaRead | ieaWrite);
}

TEST_F(BitmapTest, SystemBitmapLocation) {
  struct Case {
    TIEPixelFormat asked, held;
    bool ok;
  };
  // ieGray16 is accepted but held as ie8g, so code that asks for this location has to read the
  // format back after Allocate. The four formats marked false are refused outright.
  const Case cases[] = {{ie1g, ie1g, true},         {ie8p, ie8p, true},       {ie8g, ie8g, true},
                        {ieGray16, ie8g, true},     {ie24RGB, ie24RGB, true}, {ieRGBA32, ieRGBA32, true},
                        {ie32f, ie32f, false},      {ieCMYK, ieCMYK, false},  {ieRGB48, ieRGB48, false},
                        {ieCIELab, ieCIELab, false}};
  for (const Case& c : cases) {
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    EXPECT_EQ(b.Allocate(6, 2, c.asked), c.ok) << int(c.asked);
    if (!c.ok) continue;
    EXPECT_EQ(b.GetPixelFormat(), c.held);
    ASSERT_NE(b.VclBitmap, nullptr);
    // Rows are the system bitmap's, top-down.
    EXPECT_EQ(b.GetScanline(0), b.VclBitmap->ScanLine(0));
    EXPECT_EQ(b.GetScanline(1), b.VclBitmap->ScanLine(1));
  }
  // The system bitmap changed behind the buffer's back is seen after the sync.
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  ASSERT_TRUE(b.Allocate(4, 4, ie24RGB));
  b.VclBitmap->SetSize(9, 7);
  b.SyncFromVclBitmap();
  EXPECT_EQ(b.GetWidth(), 9);
  EXPECT_EQ(b.GetHeight(), 7);
  EXPECT_EQ(b.GetScanline(6), b.VclBitmap->ScanLine(6));
}

TEST(LargeAlloc, TagByteChoosesTheAllocator) {
  void* small = LargeAlloc(1048575);
  void* large = LargeAlloc(1048576);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  // The byte just before the returned pointer records the allocator, 0 below 1 MiB and 1 from
  // 1048576 bytes up. LargeFree therefore needs the exact pointer LargeAlloc returned, and it
  // resets the caller's variable to null.
  EXPECT_EQ(static_cast<uint8_t*>(small)[-1], 0);
  EXPECT_EQ(static_cast<uint8_t*>(large)[-1], 1);
  LargeFree(small);
  LargeFree(large);
  EXPECT_EQ(small, nullptr);
  EXPECT_EQ(large, nullptr);
}

}  // namespace
