/*
 * Checks one-pixel colour conversions against exact bytes, then the choice between the plain and
 * the ICC route. Both tests use one helper that returns the whole destination buffer. The second
 * test depends on its order of calls, since one params object carries its input profile's state
 * from call to call while a global flag is switched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imageio/ioparams.h"
#include "imageio/rowcolorconverter.h"
#include "support/iccprofiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 0xAA fill makes bytes the converter leaves unwritten visible, so a pair that does nothing is
// expected as all 0xAA.
Bytes Convert(const Bytes& src, uint8_t from, uint8_t to, size_t destSize, TIOParamsVals* params = nullptr) {
  Bytes dst(destSize, 0xAA);
  RowColorConverter(src.data(), from, dst.data(), to, 1, params);
  return dst;
}

TEST(RowColorConverter, FixedConversions) {
  const struct {
    const char* name;
    Bytes src;
    uint8_t from, to;
    // Its length also sets the destination size. For RGB48, the bytes AB 12 are the little-endian
    // sample 0x12AB, reduced to 0x12 and stored last in BGR.
    Bytes want;
  } cases[] = {
      {"RGB to BGR", {1, 2, 3}, ierfRGB, ierfBGR, {3, 2, 1}},
      {"BGR copy", {1, 2, 3}, ierfBGR, ierfBGR, {1, 2, 3}},
      {"white to gray", {255, 255, 255}, ierfBGR, ierfGray8, {255}},
      {"red 100 to gray", {0, 0, 100}, ierfBGR, ierfGray8, {21}},
      {"RGB48 high bytes", {0xAB, 0x12, 0xCD, 0x34, 0xEF, 0x56}, ierfRGB48, ierfBGR, {0x56, 0x34, 0x12}},
      {"RGB48 big-endian", {0x12, 0xAB, 0x34, 0xCD, 0x56, 0xEF}, ierfRGB48Swapped, ierfBGR, {0x56, 0x34, 0x12}},
      {"no ink to white", {255, 255, 255, 255}, ierfCMYK, ierfBGR, {255, 255, 255}},
      {"white to no ink", {255, 255, 255}, ierfBGR, ierfCMYK, {255, 255, 255, 255}},
      {"YCbCr gray", {128, 128, 128}, ierfYCbCr, ierfBGR, {128, 128, 128}},
      {"gray as a source", {9}, ierfGray8, ierfBGR, {0xAA, 0xAA, 0xAA}},
      {"unlisted pair", {1, 2, 3}, ierfRGB, ierfCMYK, {0xAA, 0xAA, 0xAA, 0xAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.src, c.from, c.to, c.want.size()), c.want);
  }
}

TEST(RowColorConverter, IccPathOnlyWithColorManagementOn) {
  TIOParamsVals params;
  const Bytes profile = lftest::WideRGBProfile();
  ASSERT_TRUE(params.GetInputICCProfile()->LoadFromBuffer(profile.data(), int64_t(profile.size())));
  const Bytes green = {0, 200, 0};

  ColorManagementEnabled = false;
  EXPECT_EQ(Convert(green, ierfBGR, ierfBGR, 3, &params), green);
  EXPECT_FALSE(params.InputICCProfile->HasTransform());

  ColorManagementEnabled = true;
  const Bytes managed = Convert(green, ierfBGR, ierfBGR, 3, &params);
  // Cleared before the checks, as the flag is global and would reach later tests.
  ColorManagementEnabled = false;
  EXPECT_NE(managed, green);
  EXPECT_TRUE(params.InputICCProfile->HasTransform());
  // A transform applied and released is not used again.
  params.InputICCProfile->FreeTransform();
  // On again, so the unchanged pixel is due to the freed transform and not to the flag.
  ColorManagementEnabled = true;
  EXPECT_EQ(Convert(green, ierfBGR, ierfBGR, 3, &params), green);
  ColorManagementEnabled = false;
}

}  // namespace
