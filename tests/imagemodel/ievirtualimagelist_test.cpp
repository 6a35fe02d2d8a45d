/*
 * Checks a list that keeps pictures as blocks in a temporary file and maps them into memory on
 * demand. A picture goes in through AddImage, is read through the bits pointers or borrowed with
 * GetBitmap, and must be given back with a release call that says whether changes are stored. The
 * expected numbers come from the block layout: padded colour rows from the top down, then alpha
 * rows, then one Full byte. NextPos, FileSize, Growth and the mapped blocks are read directly, and
 * the real file size is compared with them, so the list's bookkeeping is part of what is tested.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "imagemodel/ievirtualimagelist.h"
#include "pixeltest_util.h"
#include "support/testsupport.h"

namespace {

using pixeltest::Make;
using pixeltest::Pattern;
using pixeltest::Row;

class VirtualImageListTest : public ::testing::Test {
 protected:
  // TempDirectory is a global, set here before a test body builds its list and cleared after that
  // list is gone. The slash is added by hand, so the value ends as a folder prefix.
  void SetUp() override { TempDirectory = scratch.path().string() + "/"; }
  void TearDown() override { TempDirectory.clear(); }

  // Asks the system through the list's open handle, so FileSize can be checked against the file as
  // it really is.
  int64_t DiskSize(TIEVirtualImageList& list) {
    struct stat st;
    EXPECT_EQ(fstat(list.FileBuffer.Stream->Handle(), &st), 0);
    return st.st_size;
  }

  lftest::ScratchDir scratch;
};

struct BlockSizeCase {
  int32_t width, height, bitCount;
  bool alpha;
  int64_t size;
};

TEST(VirtualImageBlockSize, FollowsTheBlockLayoutIn64Bits) {
  // Rows are padded to 4 bytes: 90 pixels of 24 bits are 270 bytes, stored as 272, and 90 alpha
  // bytes are stored as 92. A 1-bit row of 33 pixels needs two 32-bit units, or 8 bytes. A
  // negative width gives -1 instead of a size.
  const BlockSizeCase cases[] = {
      {90, 80, 24, false, 80 * 272},                                    // a thumbnail
      {90, 80, 24, true, 80 * 272 + 80 * 92 + 1},                       // with its alpha rows and Full byte
      {33, 2, 1, false, 2 * 8},                                         // 1-bit rows padded to 32 bits
      {0, 0, 24, true, 1},                                              // an empty picture keeps its Full byte
      {1000000, 1000000, 48, true, 6000000000000 + 1000000000000 + 1},  // beyond 32 bits
      {-1, 5, 24, false, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VirtualImageBlockSize(c.width, c.height, c.bitCount, c.alpha), c.size) << c.width << "x" << c.height;
}

TEST_F(VirtualImageListTest, StoresRowsTopDownAndLendsThemBack) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(90, 80, ie24RGB);
  Pattern(*picture);
  // Asking for the channel is what gives the picture one. The two values below are not 255, so the
  // alpha counts as real, and they sit in the first and last rows to expose a flipped or shifted
  // order.
  TIEBitmap* alpha = picture->GetAlphaChannel();
  alpha->SetPixel8(3, 0, 17);
  alpha->SetPixel8(89, 79, 0);

  TIEVirtualImage* image = list.AddImage(picture.get());
  ASSERT_NE(image, nullptr);
  // 80 * 272 + 80 * 92 + 1 = 29121. As the first block starts at 0, the next free position is the
  // same number.
  EXPECT_EQ(image->Size, 29121);
  EXPECT_EQ(list.NextPos, 29121);

  // The block's first row is the picture's top row, so a view can wrap it.
  const uint8_t* bits = list.GetImageBits(image);
  ASSERT_NE(bits, nullptr);
  // Compares the 270 bytes of pixels and leaves out the two padding bytes, whose contents are not
  // part of the picture.
  EXPECT_EQ(std::memcmp(bits, Row(*picture, 0), 270), 0);
  EXPECT_EQ(std::memcmp(bits + 79 * 272, Row(*picture, 79), 270), 0);
  const uint8_t* alphaBits = list.GetAlphaBits(image);
  ASSERT_NE(alphaBits, nullptr);
  EXPECT_EQ(alphaBits[3], 17);
  // Alpha rows are 92 bytes apart, so the last pixel is at 79 * 92 + 89 = 7357.
  EXPECT_EQ(alphaBits[79 * 92 + 89], 0);

  TIEBitmap* lent = list.GetBitmap(image);
  ASSERT_NE(lent, nullptr);
  ASSERT_EQ(lent->Width, 90);
  ASSERT_EQ(lent->Height, 80);
  EXPECT_EQ(lent->PixelFormat, ie24RGB);
  for (int32_t y = 0; y < 80; ++y) ASSERT_EQ(std::memcmp(Row(*lent, y), Row(*picture, y), 270), 0) << y;
  ASSERT_TRUE(lent->HasAlphaChannel());
  EXPECT_EQ(lent->GetAlphaPixel(3, 0), 17);
  EXPECT_EQ(lent->GetAlphaPixel(89, 79), 0);
  EXPECT_EQ(lent->GetAlphaPixel(4, 0), 255);
  list.ReleaseBitmap(lent, false);
  EXPECT_FALSE(image->IsLent);
}

TEST_F(VirtualImageListTest, FullAlphaIsNotHandedOut) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(8, 4, ie24RGB);
  ASSERT_NE(picture->GetAlphaChannel(), nullptr);  // all 255
  TIEVirtualImage* image = list.AddImage(picture.get());
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->HasAlpha);
  // HasAlpha stays true because the block has room for the channel, but a channel that is opaque
  // everywhere is reported as none. Callers must therefore test this pointer and not rely on
  // HasAlpha.
  EXPECT_EQ(list.GetAlphaBits(image), nullptr);
  TIEBitmap* lent = list.GetBitmap(image);
  ASSERT_NE(lent, nullptr);
  EXPECT_FALSE(lent->HasAlphaChannel());
  list.ReleaseBitmap(lent, false);
}

TEST_F(VirtualImageListTest, HoldsAtMostElevenBlocksLeastRecentlyUsedFirst) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(16, 16, ie24RGB);
  std::vector<TIEVirtualImage*> images;
  // Twelve pictures are one more than may be mapped at a time, so reading them all must release
  // exactly one.
  for (int i = 0; i < 12; ++i) {
    images.push_back(list.AddImage(picture.get()));
    ASSERT_NE(images.back(), nullptr);
    EXPECT_LE(list.MappedCount, 11);
  }
  for (auto* image : images) {
    ASSERT_NE(list.GetImageBits(image), nullptr);
    EXPECT_LE(list.MappedCount, 11);
    // Mapped is ordered by use, with the newest at the back.
    EXPECT_EQ(list.Mapped.back(), image);
  }
  // Reading the twelfth released the first read, the least recently used.
  EXPECT_EQ(images[0]->Block, nullptr);
  EXPECT_NE(images[1]->Block, nullptr);
  ASSERT_NE(list.GetImageBits(images[1]), nullptr);  // now most recent
  // Mapping images[0] again needs a place. Since images[1] was just used, images[2] is now the
  // oldest and has to go; releasing in plain mapping order would have dropped images[1].
  ASSERT_NE(list.GetImageBits(images[0]), nullptr);
  EXPECT_EQ(images[2]->Block, nullptr);
  EXPECT_NE(images[1]->Block, nullptr);
}

TEST_F(VirtualImageListTest, DeletedBlocksAreReusedFirstFit) {
  TIEVirtualImageList list("ILIST");
  auto big = Make(20, 20, ie24RGB);
  auto small = Make(10, 10, ie24RGB);
  auto larger = Make(30, 30, ie24RGB);
  TIEVirtualImage* first = list.AddImage(big.get());
  // The second picture keeps the list from becoming empty. Otherwise deleting the first would
  // reset the end to 0 and leave no hole to reuse.
  TIEVirtualImage* keep = list.AddImage(big.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(keep, nullptr);
  const int64_t firstPos = first->Pos;
  const int64_t end = list.NextPos;
  list.Delete(first);

  // A larger picture does not fit the hole and goes to the end.
  TIEVirtualImage* moved = list.AddImage(larger.get());
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Pos, end);
  // A smaller one takes the hole; the end does not move.
  const int64_t endAfter = list.NextPos;
  TIEVirtualImage* reused = list.AddImage(small.get());
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->Pos, firstPos);
  EXPECT_EQ(list.NextPos, endAfter);
}

TEST_F(VirtualImageListTest, GrowsByMoreThanTheImageAndShrinksWhenEmpty) {
  TIEVirtualImageList list("ILIST");
  EXPECT_EQ(DiskSize(list), 0x40000);
  auto small = Make(64, 64, ie24RGB);
  Pattern(*small);
  auto large = Make(400, 400, ie24RGB);  // 480000 bytes: more than the growth step
  TIEVirtualImage* a = list.AddImage(small.get());
  TIEVirtualImage* b = list.AddImage(large.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The growth step rises to the space needed: 12288 + 480000 = 492288. Added to the initial
  // 262144, the file becomes 754432 bytes long.
  EXPECT_EQ(list.Growth, a->Size + b->Size);
  EXPECT_EQ(list.FileSize, 0x40000 + list.Growth);
  EXPECT_EQ(DiskSize(list), list.FileSize);
  EXPECT_GE(list.FileSize, list.NextPos);
  // Growing kept what was stored before.
  TIEBitmap* lent = list.GetBitmap(a);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(std::memcmp(Row(*lent, 63), Row(*small, 63), 64 * 3), 0);
  list.ReleaseBitmap(lent, false);

  list.Delete(a);
  list.Delete(b);
  EXPECT_EQ(list.NextPos, 0);
  // An emptied list cuts the file to one growth step, which is the raised 492288 and not the
  // initial 0x40000.
  EXPECT_EQ(list.FileSize, list.Growth);
  EXPECT_EQ(DiskSize(list), list.Growth);
  EXPECT_EQ(list.MappedCount, 0);
}

TEST_F(VirtualImageListTest, LendsOneBitmapPerImageUntilTheLastRelease) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(8, 8, ie8g);
  TIEVirtualImage* image = list.AddImage(picture.get());
  ASSERT_NE(image, nullptr);
  TIEBitmap* one = list.GetBitmap(image);
  TIEBitmap* two = list.GetBitmap(image);
  ASSERT_NE(one, nullptr);
  // Both calls return the same bitmap, so changes made through one pointer show through the other,
  // and each GetBitmap needs its own release.
  EXPECT_EQ(one, two);
  list.ReleaseBitmap(one, false);
  EXPECT_TRUE(image->IsLent);
  EXPECT_EQ(list.GetImageWidth(image), 8);
  list.ReleaseBitmapOf(image, false);
  EXPECT_FALSE(image->IsLent);
  list.ReleaseBitmapOf(image, false);  // nothing lent: nothing happens

  TIEBitmap stranger(4, 4, ie8g);
  list.ReleaseBitmap(&stranger, true);  // not from this list: ignored
  EXPECT_EQ(image->Width, 8);
}

TEST_F(VirtualImageListTest, WriteBackKeepsChangesOnlyWhenAsked) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(8, 8, ie8g);
  picture->Fill(10);
  TIEVirtualImage* image = list.AddImage(picture.get());
  ASSERT_NE(image, nullptr);

  TIEBitmap* lent = list.GetBitmap(image);
  ASSERT_NE(lent, nullptr);
  lent->Fill(99);
  list.ReleaseBitmap(lent, false);
  // The bits are read from the stored block, so the 10 shows that the fill with 99 stayed in the
  // lent bitmap.
  EXPECT_EQ(list.GetImageBits(image)[0], 10);

  lent = list.GetBitmap(image);
  ASSERT_NE(lent, nullptr);
  lent->Fill(77);
  list.ReleaseBitmap(lent, true);
  EXPECT_EQ(list.GetImageBits(image)[0], 77);
}

TEST_F(VirtualImageListTest, ResizedWriteBackMovesToANewBlock) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(8, 8, ie24RGB);
  TIEVirtualImage* image = list.AddImage(picture.get());
  ASSERT_NE(image, nullptr);
  const int64_t oldPos = image->Pos;
  const int64_t oldEnd = list.NextPos;

  TIEBitmap* lent = list.GetBitmap(image);
  ASSERT_NE(lent, nullptr);
  ASSERT_TRUE(lent->Allocate(20, 10, ie24RGB));
  lent->Fill(0x123456);
  // Taken from the lent bitmap itself, so the later comparison does not depend on how Fill spreads
  // its value over the channels.
  const TRGB filled = lent->GetPixelRGB(19, 9);
  EXPECT_EQ(list.GetImageWidth(image), 20);  // the lent bitmap's value while out
  list.ReleaseBitmap(lent, true);

  EXPECT_NE(image->Pos, oldPos);
  // The new size is 10 * 60 = 600 bytes and the old block has only 8 * 24 = 192, so the picture
  // has to move to what was the end.
  EXPECT_EQ(image->Pos, oldEnd);
  EXPECT_EQ(image->Width, 20);
  EXPECT_EQ(image->Height, 10);
  EXPECT_EQ(image->Size, VirtualImageBlockSize(20, 10, 24, false));
  EXPECT_EQ(image->OriginalWidth, 8);  // the picture it was made from
  lent = list.GetBitmap(image);
  ASSERT_NE(lent, nullptr);
  const TRGB back = lent->GetPixelRGB(19, 9);
  EXPECT_EQ(std::memcmp(&back, &filled, sizeof back), 0);
  list.ReleaseBitmap(lent, false);
}

// A picture that only states its size: larger than any disk holds.
class HugeBitmap : public TIEBaseBitmap {
 public:
  // There are no pixels to hand out, so the list has to refuse this picture on its size before it
  // copies rows.
  void* GetScanline(int32_t) override { return nullptr; }
  int32_t GetBitCount() const override { return 24; }
  int32_t GetHeight() const override { return 1000000; }
  int32_t GetWidth() const override { return 1000000; }
  TIEPixelFormat GetPixelFormat() const override { return ie24RGB; }
  int32_t GetRowLen() const override { return 3000000; }
  void GetPaletteEntry(int32_t, TRGB&) const override {}
  void SetPaletteEntry(int32_t, const TRGB&) override {}
  int32_t GetPaletteLength() const override { return 0; }
  bool Allocate(int32_t, int32_t, TIEPixelFormat) override { return false; }
  void Assign(TIEBaseBitmap*) override {}
};

TEST_F(VirtualImageListTest, GrowthTheDiskCannotHoldStoresNothingAndKeepsTheRest) {
  TIEVirtualImageList list("ILIST");
  auto picture = Make(16, 16, ie8g);
  picture->Fill(42);
  TIEVirtualImage* kept = list.AddImage(picture.get());
  ASSERT_NE(kept, nullptr);
  // Taken before the refused addition, so that each value can be shown to be unchanged after it.
  const int64_t fileSize = list.FileSize, nextPos = list.NextPos;

  HugeBitmap huge;  // 3 TB of rows
  EXPECT_EQ(list.AddImage(&huge), nullptr);
  EXPECT_EQ(list.Images.size(), 1u);
  EXPECT_EQ(list.FileSize, fileSize);
  EXPECT_EQ(list.NextPos, nextPos);
  EXPECT_EQ(DiskSize(list), fileSize);
  const uint8_t* bits = list.GetImageBits(kept);
  ASSERT_NE(bits, nullptr);
  // An 8-bit row of 16 pixels needs no padding, so this is the last pixel of the picture.
  EXPECT_EQ(bits[15 * 16 + 15], 42);

  // The refused giant left the growth step alone: the file still grows.
  EXPECT_EQ(list.Growth, 0x40000);
  // Its 480000 bytes exceed the initial 262144, so adding it must enlarge the file.
  auto large = Make(400, 400, ie24RGB);
  EXPECT_NE(list.AddImage(large.get()), nullptr);
  EXPECT_GT(list.FileSize, fileSize);
}

}  // namespace
