/*
 * Saves lists of annotation marks to a byte block, loads them back and compares the marks, then
 * does the same with blocks damaged at known offsets. Mark fills the fixed attribute record, and
 * the tests add points, text or a picture to it. Embedded pictures pass through two global hooks
 * that the fixture sets before each test and clears after it. The round trip also depends on the
 * global screen resolution, which must be the same while saving and loading.
 */
#include <gtest/gtest.h>

#include <string>

#include "imageio/byteorder.h"
#include "imageio/codecs/bmp/bmpfilt.h"
#include "imageio/metadata_annot.h"
#include "imagemodel/iedefs.h"
#include "iotest_util.h"

namespace {

using iotest::Bytes;

// Writes little-endian fields at their fixed offsets in the attribute record. Fields not set here
// keep the values the constructor gave them.
TIEImagingObject Mark(int32_t type) {
  TIEImagingObject m;
  PutLe32(m.Attributes.data(), uint32_t(type));
  PutLe32(m.Attributes.data() + 4, 10);              // left
  PutLe32(m.Attributes.data() + 8, 20);              // top
  PutLe32(m.Attributes.data() + 20, 0x00336699);     // colour 1
  // The cast stores the negative height as its two's complement, 0xFFFFFFE8.
  PutLe32(m.Attributes.data() + 48, uint32_t(-24));  // font height
  return m;
}

// The embedded pictures go through the BMP codec, as after the IO start-up.
class ImagingAnnot : public ::testing::Test {
 protected:
  void SetUp() override {
    AnnotDibReader = &ReadPackedDib;
    AnnotDibWriter = &WritePackedDib;
  }
  // The hooks are global, so they are cleared to keep one test's codec from reaching the next.
  void TearDown() override {
    AnnotDibReader = nullptr;
    AnnotDibWriter = nullptr;
  }
};

TEST_F(ImagingAnnot, EmptyListsAndHeaderOnlyBlocks) {
  // An empty list saves no bytes at all, not even a header, while a block that is just the
  // eight-byte header loads as no marks.
  TIEImagingAnnot annot;
  EXPECT_TRUE(annot.SaveToBuffer().empty());
  const Bytes header = {0, 0, 0, 0, 1, 0, 0, 0};
  annot.LoadFromBuffer(header.data(), header.size());
  EXPECT_EQ(annot.GetObjectsCount(), 0);
}

TEST_F(ImagingAnnot, MarksRoundTrip) {
  TIEImagingAnnot annot;
  TIEImagingObject line = Mark(ieaoFreehandLine);
  // The negative coordinate shows that points are read back as signed values.
  line.Points = {{1, 2}, {30, 40}, {-5, 6}};
  annot.Objects.push_back(line);
  TIEImagingObject text = Mark(ieaoTypedText);
  text.Text = "Approved";
  annot.Objects.push_back(text);
  TIEImagingObject picture = Mark(ieaoEmbeddedImage);
  picture.Bitmap = iotest::Gradient(5, 3);
  // The mark gives its bitmap away here, so the check below compares with a freshly made gradient.
  annot.Objects.push_back(std::move(picture));
  annot.Objects.push_back(Mark(ieaoFilledRectangle));

  const int32_t savedDpi = ScreenDpiY;
  ScreenDpiY = 96;
  const Bytes block = annot.SaveToBuffer();
  TIEImagingAnnot back;
  back.LoadFromBuffer(block.data(), block.size());
  // Restored before the first ASSERT, which would leave the test early and keep the changed
  // resolution for later tests.
  ScreenDpiY = savedDpi;

  ASSERT_EQ(back.GetObjectsCount(), 4);
  EXPECT_EQ(back.Objects[0].Attributes, line.Attributes);
  EXPECT_EQ(back.Objects[0].Points, line.Points);
  // Creation scale 750 at 96 dpi: the font height reads back unchanged.
  EXPECT_EQ(back.Objects[1].Attributes, text.Attributes);
  EXPECT_EQ(back.Objects[1].Text, "Approved");
  ASSERT_NE(back.Objects[2].Bitmap, nullptr);
  EXPECT_EQ(
      iotest::CountDifferent(iotest::FromBitmap(*back.Objects[2].Bitmap), iotest::FromBitmap(*iotest::Gradient(5, 3))),
      0);
  EXPECT_EQ(back.Objects[3].MarkType(), ieaoFilledRectangle);
  // The conversion swaps the red and blue bytes.
  EXPECT_EQ(TIEImagingAnnot::AnnotColorToTColor(0x00336699), TColor(0x00996633));
}

// Damaged blocks: reading stays inside the data and keeps the marks read
// before the damage.
TEST_F(ImagingAnnot, DamagedBlocks) {
  TIEImagingAnnot annot;
  TIEImagingObject line = Mark(ieaoStraightLine);
  line.Points = {{1, 2}, {3, 4}};
  annot.Objects.push_back(line);
  annot.Objects.push_back(Mark(ieaoHollowRectangle));
  const Bytes valid = annot.SaveToBuffer();
  // Where the first mark's "OiAnoDat" block is: after the header, two
  // default blocks of 8 + 8 + 4 + 2 bytes, and the 8 + 164 bytes of the
  // attribute record.
  const size_t attributes = 8 + 2 * 22 + 8;
  const size_t points = attributes + 164;
  auto patched = [&](size_t at, uint32_t v) {
    Bytes b = valid;
    PutLe32(b.data() + at, v);
    return b;
  };
  // marks counts what must survive. An oversized point count still yields the two points present,
  // an oversized named block costs the first mark its points and ends the reading, and a mark of
  // type 0 is left out while the rectangle after it is kept.
  struct Case {
    const char* name;
    Bytes block;
    int32_t marks;
    int32_t firstPoints;
  } cases[] = {
      {"point count beyond its block", patched(points + 24, 0x10000000), 2, 2},
      {"named block larger than the data", patched(points + 16, 0xFFFFFFF0), 1, 0},
      {"attribute record cut short", Bytes(valid.begin(), valid.begin() + int64_t(attributes) + 100), 0, 0},
      {"cut inside the second mark", Bytes(valid.begin(), valid.end() - 30), 2, 2},
      {"mark of type 0 dropped", patched(attributes, 0), 1, 0},
  };
  for (const Case& c : cases) {
    TIEImagingAnnot back;
    back.LoadFromBuffer(c.block.data(), c.block.size());
    EXPECT_EQ(back.GetObjectsCount(), c.marks) << c.name;
    // A wrong count is already reported above; the guard keeps the index valid so the remaining
    // cases still run.
    if (back.GetObjectsCount() > 0 && c.marks > 0) {
      EXPECT_EQ(back.Objects[0].PointCount(), c.firstPoints) << c.name;
    }
  }
}

}  // namespace
