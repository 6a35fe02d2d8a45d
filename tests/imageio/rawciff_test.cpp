// The CRW heap walker: the records it collects, and heaps that are damaged,
// nest too deep or contain themselves.

#include <gtest/gtest.h>

#include <string>

#include "imageio/byteorder.h"
#include "imageio/codecs/raw/rawciff.h"
#include "imagemodel/iestreams.h"
#include "iotest_util.h"
#include "rawtest_util.h"

namespace {

using iotest::Bytes;

using Entry = rawtest::CiffEntry;
using rawtest::File;
using rawtest::Heap;

// Walks the bytes from a memory stream and returns what was collected. Every call also checks that
// the stream is back at 0, after a refused file too. The walk's result is dropped unless the
// caller passes ok.
TCiffContents Walk(const Bytes& b, bool* ok = nullptr) {
  TIEMemStream s(b.data(), int64_t(b.size()));
  TCiffContents c;
  const bool r = WalkCiffHeap(s, c);
  EXPECT_EQ(s.Position(), 0);
  if (ok) *ok = r;
  return c;
}

TEST(RawCiff, CollectsTextsSizeMakerRecordsAndJpegs) {
  // The explicit lengths keep the embedded zeros. "Picture" ends at byte 32 without a zero, so its
  // record's size alone ends it.
  const std::string texts = std::string("Canon\0EOS D30\0", 14) + std::string("Firmware 1\0Picture", 18);
  Bytes data(texts.begin(), texts.end());
  // With the 0x4000 bit the entry holds its value itself, in the 8 bytes after its tag.
  const Bytes nested = Heap({}, {{0x2008, 20, 0}, {0x1810 | 0x4000, 0, 0}});
  const uint32_t nestedAt = uint32_t(data.size());
  data.insert(data.end(), nested.begin(), nested.end());
  Bytes root = Heap(data, {{0x080A, 14, 0},
                           {0x080B, 11, 14},
                           {0x0805, 7, 25},
                           {0x102A, 20, 0},
                           {0x102D, 6, 14},
                           {0x300A, uint32_t(nested.size()), nestedAt},
                           {0x2007, 9999, 0}});  // outside the heap: ignored
  // The in-entry image size of the nested heap: width 640, height 480.
  PutLe32(root.data() + nestedAt + 2 + 10 + 2, 640);
  // Past the 2-byte count and the first 10-byte entry, the second entry's tag is at nestedAt + 12,
  // so width lies at +14 and height at +18.
  PutLe32(root.data() + nestedAt + 2 + 10 + 6, 480);
  const TCiffContents c = Walk(File(root));
  EXPECT_EQ(c.Make, "Canon");
  EXPECT_EQ(c.Model, "EOS D30");
  EXPECT_EQ(c.Software, "Firmware 1");
  EXPECT_EQ(c.Description, "Picture");
  ASSERT_TRUE(c.HasImageSize);
  EXPECT_EQ(c.ImageWidth, 640);
  EXPECT_EQ(c.ImageHeight, 480);
  ASSERT_EQ(c.MakerRecords.size(), 2u);
  EXPECT_EQ(c.MakerRecords[0].Tag, 4);
  EXPECT_EQ(c.MakerRecords[0].Data.Size, 20);
  EXPECT_EQ(c.MakerRecords[1].Tag, 1);
  ASSERT_EQ(c.Jpegs.size(), 1u);
  // Offsets count from the start of the file: 14 bytes of file header, 32 of texts, then 0 within
  // the nested heap, giving 46.
  EXPECT_EQ(c.Jpegs[0].Offset, 14 + nestedAt);
}

TEST(RawCiff, BoundsTheDirectoryAndTheNesting) {
  {
    SCOPED_TRACE("a directory announcing 300 entries reads 256");
    std::vector<Entry> many(300, Entry{0x102D, 2, 0});
    EXPECT_EQ(Walk(File(Heap(Bytes(2), many, 300))).MakerRecords.size(), 256u);
  }
  {
    SCOPED_TRACE("a heap that contains itself");
    Bytes root = Heap(Bytes(4), {{0x102D, 2, 0}, {0x3000, 0, 0}});
    // Byte 18 is the second entry's size field: 4 data bytes, the count, one entry and a tag.
    // Offset 0 with the full size makes the child the root itself.
    PutLe32(root.data() + 4 + 2 + 10 + 2, uint32_t(root.size()));
    EXPECT_EQ(Walk(File(root)).MakerRecords.size(), 1u);
  }
  {
    SCOPED_TRACE("nesting deeper than the limit");
    Bytes heap = Heap({}, {{0x102D, 0, 0}});
    for (int depth = 0; depth < kCiffMaxDepth + 4; ++depth)
      heap = Heap(heap, {{0x102D, 0, 0}, {0x3000, uint32_t(heap.size()), 0}});
    // The root and kCiffMaxDepth levels below it give one record each; the innermost heaps are not
    // reached.
    EXPECT_EQ(Walk(File(heap)).MakerRecords.size(), size_t(kCiffMaxDepth + 1));
  }
  {
    SCOPED_TRACE("every heap twice the child of its parent");
    Bytes heap = Heap({}, {{0x102D, 0, 0}});
    for (int depth = 0; depth < kCiffMaxDepth; ++depth)
      heap = Heap(heap, std::vector<Entry>(200, Entry{0x3000, uint32_t(heap.size()), 0}));
    // 200 references a level multiply, 40,000 paths after two, so only a cap over the whole walk
    // bounds the work.
    EXPECT_LE(Walk(File(heap)).MakerRecords.size(), size_t(kCiffMaxTotalEntries));
  }
  {
    SCOPED_TRACE("not a CRW file");
    // Starts true, so only the walk can make it false.
    bool ok = true;
    Walk(Bytes(30, 'x'), &ok);
    EXPECT_FALSE(ok);
  }
}

// Hundreds of text records over one block without a zero byte: each would
// read the block to its end. All of them together read the file about once.
TEST(RawCiff, TextsTogetherReadAtMostTheFile) {
  const Bytes block(65536, 'A');
  const Bytes file = File(Heap(block, std::vector<Entry>(200, Entry{0x0805, uint32_t(block.size()), 0})));
  iotest::CountingStream s(file);
  TCiffContents c;
  ASSERT_TRUE(WalkCiffHeap(s, c));
  // Unbounded, 200 records of 65,536 bytes would read about 13 MB; the limit here is about 200 KB.
  EXPECT_LT(s.read, 3 * int64_t(file.size()));
}

}  // namespace
