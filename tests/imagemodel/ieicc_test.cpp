#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagemodel/ieicc.h"
#include "support/iccprofiles.h"

namespace {

using lftest::SaveProfile;
using lftest::WideRGBProfile;

std::vector<uint8_t> SRGBProfileBytes() { return SaveProfile(cmsCreate_sRGBProfile()); }

// What Little CMS itself gives for an 8-bit RGB row between two profiles
// (same intent and flags as TIEICC), as blue, green, red bytes.
std::vector<uint8_t> ReferenceRGBToBGR(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to,
                                       const std::vector<uint8_t>& rgb) {
  cmsHPROFILE a = cmsOpenProfileFromMem(from.data(), cmsUInt32Number(from.size()));
  cmsHPROFILE b = cmsOpenProfileFromMem(to.data(), cmsUInt32Number(to.size()));
  cmsHTRANSFORM t = cmsCreateTransform(a, TYPE_RGB_8, b, TYPE_BGR_8, INTENT_PERCEPTUAL, cmsFLAGS_HIGHRESPRECALC);
  std::vector<uint8_t> out(rgb.size());
  cmsDoTransform(t, rgb.data(), out.data(), cmsUInt32Number(rgb.size() / 3));
  cmsDeleteTransform(t);
  cmsCloseProfile(a);
  cmsCloseProfile(b);
  return out;
}

std::vector<uint8_t> SampleRGBRow() {
  std::vector<uint8_t> row;
  for (int r = 0; r < 256; r += 17)
    for (int g = 0; g < 256; g += 51)
      for (int b = 0; b < 256; b += 85) row.insert(row.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
  return row;
}

// A version-2 style profile of header, tag table and tag data, with the
// given tags (signature, offset, size) and payload appended after the table.
struct TagSpec {
  const char* sig;
  uint32_t offset;
  uint32_t size;
};
std::vector<uint8_t> HandMadeProfile(const std::vector<TagSpec>& tags, const std::vector<uint8_t>& payload,
                                     uint32_t countOverride = UINT32_MAX) {
  std::vector<uint8_t> p(128, 0);
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
  };
  be32(countOverride != UINT32_MAX ? countOverride : uint32_t(tags.size()));
  for (const auto& t : tags) {
    p.insert(p.end(), t.sig, t.sig + 4);
    be32(t.offset);
    be32(t.size);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  const uint32_t n = uint32_t(p.size());
  for (int i = 0; i < 4; ++i) p[size_t(i)] = uint8_t(n >> (24 - 8 * i));
  return p;
}

std::vector<uint8_t> TextTag(const char* type, int pad, const std::string& text) {
  std::vector<uint8_t> t(type, type + 4);
  t.resize(size_t(4 + pad), 0);
  t.insert(t.end(), text.begin(), text.end());
  t.push_back(0);
  return t;
}

TEST(ICC, ProfileFromMemoryKeepsBytesAndSavesThem) {
  const auto bytes = WideRGBProfile();
  TIEICC icc;
  ASSERT_TRUE(icc.LoadFromBuffer(bytes.data(), int64_t(bytes.size())));
  EXPECT_TRUE(icc.IsValid());
  EXPECT_EQ(icc.ProfileData, bytes);
  EXPECT_EQ(icc.ProfileSize, int32_t(bytes.size()));

  TMemoryStream raw, sized;
  icc.SaveToStream(raw, true);
  icc.SaveToStream(sized, false);
  EXPECT_EQ(raw.Size(), int64_t(bytes.size()));
  ASSERT_EQ(sized.Size(), 4 + int64_t(bytes.size()));
  const uint8_t* s = sized.Memory();
  EXPECT_EQ(uint32_t(s[0] | s[1] << 8 | s[2] << 16 | uint32_t(s[3]) << 24), uint32_t(bytes.size()));
  EXPECT_EQ(0, std::memcmp(s + 4, bytes.data(), bytes.size()));

  TIEICC copy;
  copy.Assign(icc);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_NE(copy.ProfileHandle, icc.ProfileHandle);
  EXPECT_EQ(copy.ProfileData, bytes);

  TIEICC srgb, srgbCopy;
  EXPECT_NE(srgb.LoadSRGB(), nullptr);
  EXPECT_TRUE(srgb.ProfileData.empty());
  srgbCopy.Assign(srgb);
  EXPECT_TRUE(srgbCopy.IsValid());

  icc.Clear();
  EXPECT_FALSE(icc.IsValid());
  EXPECT_TRUE(icc.ProfileData.empty());
  EXPECT_FALSE(icc.Applied);
}

TEST(ICC, DamagedProfilesAreRefused) {
  const auto good = WideRGBProfile();
  auto badMagic = good;
  std::memcpy(badMagic.data() + 36, "xxxx", 4);  // the 'acsp' signature
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  auto wildTags = good;
  // Every tag offset far beyond the data.
  const uint32_t count = uint32_t(good[128]) << 24 | good[129] << 16 | good[130] << 8 | good[131];
  for (uint32_t i = 0; i < count; ++i) wildTags[132 + 12 * i + 4] = 0x7F;
  std::vector<uint8_t> garbage(100);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"bad magic", badMagic}, {"truncated", truncated}, {"wild tags", wildTags}, {"garbage", garbage}};
  TIEICC srgb;
  srgb.LoadSRGB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEICC icc;
    icc.LoadFromBuffer(c.bytes.data(), int64_t(c.bytes.size()));
    EXPECT_EQ(icc.ProfileData, c.bytes);  // kept for writing back unchanged
    std::vector<uint8_t> row = {10, 20, 30}, out(3, 7);
    // Either the library refuses to open it or no transform can be made.
    EXPECT_FALSE(icc.TransformRow(srgb, iccRGB8, iccBGR8, 0, 0, row.data(), out.data(), 1));
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7}));
  }

  TIEICC icc;
  std::vector<uint8_t> huge(size_t(kMaxICCProfileSize) + 1);
  EXPECT_FALSE(icc.LoadFromBuffer(huge.data(), int64_t(huge.size())));
  EXPECT_TRUE(icc.ProfileData.empty());
  EXPECT_FALSE(icc.LoadFromBuffer(nullptr, 10));
  EXPECT_FALSE(icc.LoadFromBuffer(good.data(), -1));
}

TEST(ICC, ProfileTextsAreReadWithinBounds) {
  const auto desc3 = TextTag("desc", 8, "abc");
  const auto cprt = TextTag("text", 4, "(c) us");
  std::vector<uint8_t> payload(desc3);
  payload.insert(payload.end(), cprt.begin(), cprt.end());
  payload.resize(1200);  // a tag size may not exceed the profile's
  const uint32_t tagsAt = 132 + 2 * 12;
  {
    // desc of size 999 is read; cprt too.
    TIEICC icc;
    const auto p = HandMadeProfile({{"desc", tagsAt, 999}, {"cprt", tagsAt + uint32_t(desc3.size()), 20}}, payload);
    icc.LoadFromBuffer(p.data(), int64_t(p.size()));
    EXPECT_EQ(icc.DescText, "abc");
    EXPECT_EQ(icc.CprtText, "(c) us");
  }
  {
    // A tag of size 1000 is ignored.
    TIEICC icc;
    const auto p = HandMadeProfile({{"desc", tagsAt, 1000}, {"cprt", tagsAt + uint32_t(desc3.size()), 20}}, payload);
    icc.LoadFromBuffer(p.data(), int64_t(p.size()));
    EXPECT_EQ(icc.DescText, "");
    EXPECT_EQ(icc.CprtText, "(c) us");
  }
  {
    // An entry out of range ends the reading; texts found before stay.
    TIEICC icc;
    const auto p = HandMadeProfile({{"desc", tagsAt, 20}, {"cprt", 0x7FFFFFF0, 20}}, payload);
    icc.LoadFromBuffer(p.data(), int64_t(p.size()));
    EXPECT_EQ(icc.DescText, "abc");
    EXPECT_EQ(icc.CprtText, "");
  }
  {
    // More than 1000 tags: nothing is read.
    TIEICC icc;
    const auto p =
        HandMadeProfile({{"desc", tagsAt, 20}, {"cprt", tagsAt + uint32_t(desc3.size()), 20}}, payload, 1001);
    icc.LoadFromBuffer(p.data(), int64_t(p.size()));
    EXPECT_EQ(icc.DescText, "");
  }
  {
    // A count that runs the tag table past the data; a text that runs past
    // the data without a terminating zero. Neither is read beyond the end.
    TIEICC icc;
    auto p = HandMadeProfile({{"desc", tagsAt, 20}}, {'d', 'e', 's', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'}, 900);
    icc.LoadFromBuffer(p.data(), int64_t(p.size()));
    EXPECT_EQ(icc.DescText, "");
  }
  {
    // 128 bytes or fewer: no texts, bytes kept.
    TIEICC icc;
    std::vector<uint8_t> p(100, 'a');
    icc.LoadFromBuffer(p.data(), 100);
    EXPECT_EQ(icc.ProfileSize, 100);
    EXPECT_EQ(icc.DescText, "");
  }
}

TEST(ICC, TransformMatchesLittleCMS) {
  const auto wide = WideRGBProfile();
  const auto srgbBytes = SRGBProfileBytes();
  TIEICC src, dst;
  ASSERT_TRUE(src.LoadFromBuffer(wide.data(), int64_t(wide.size())));
  ASSERT_TRUE(dst.LoadFromBuffer(srgbBytes.data(), int64_t(srgbBytes.size())));
  const auto row = SampleRGBRow();
  const int32_t n = int32_t(row.size() / 3);
  std::vector<uint8_t> out(row.size());
  ASSERT_TRUE(src.TransformRow(dst, iccRGB8, iccBGR8, 0, 0, row.data(), out.data(), n));
  EXPECT_EQ(out, ReferenceRGBToBGR(wide, srgbBytes, row));

  // In place: a blue-green-red row converted onto itself gives the same.
  std::vector<uint8_t> bgr(row.size());
  for (size_t i = 0; i < row.size(); i += 3) bgr[i] = row[i + 2], bgr[i + 1] = row[i + 1], bgr[i + 2] = row[i];
  ASSERT_TRUE(src.TransformRow(dst, iccBGR8, iccBGR8, 0, 0, bgr.data(), bgr.data(), n));
  EXPECT_EQ(bgr, out);

  // A destination layout that is not blue-green-red writes nothing.
  std::vector<uint8_t> untouched(row.size(), 9);
  EXPECT_TRUE(src.TransformRow(dst, iccRGB8, iccRGB8, 0, 0, row.data(), untouched.data(), n));
  EXPECT_EQ(untouched, std::vector<uint8_t>(row.size(), 9));

  TIEICC none;
  EXPECT_FALSE(none.TransformRow(dst, iccRGB8, iccBGR8, 0, 0, row.data(), out.data(), n));
}

TEST(ICC, SRGBToSRGBIsIdentity) {
  TIEICC a, b;
  a.LoadSRGB();
  b.LoadSRGB();
  const auto row = SampleRGBRow();
  std::vector<uint8_t> out(row.size());
  ASSERT_TRUE(a.TransformRow(b, iccRGB8, iccBGR8, 0, 0, row.data(), out.data(), int32_t(row.size() / 3)));
  for (size_t i = 0; i < row.size(); i += 3) {
    EXPECT_EQ(out[i], row[i + 2]);
    EXPECT_EQ(out[i + 1], row[i + 1]);
    EXPECT_EQ(out[i + 2], row[i]);
  }
}

TEST(ICC, TransformCacheIsKeyedByBothProfilesLayoutsAndKeys) {
  const auto wide = WideRGBProfile();
  TIEICC src, srgb, wideDest;
  src.LoadFromBuffer(wide.data(), int64_t(wide.size()));
  srgb.LoadSRGB();
  wideDest.LoadFromBuffer(wide.data(), int64_t(wide.size()));
  const std::vector<uint8_t> px = {200, 30, 40};
  std::vector<uint8_t> toSRGB(3), toWide(3);

  ASSERT_TRUE(src.TransformRow(srgb, iccRGB8, iccBGR8, 1, 2, px.data(), toSRGB.data(), 1));
  void* first = src.TransformHandle;
  ASSERT_TRUE(src.TransformRow(srgb, iccRGB8, iccBGR8, 1, 2, px.data(), toSRGB.data(), 1));
  EXPECT_EQ(src.TransformHandle, first);  // reused
  EXPECT_FALSE(src.Applied);

  // Another destination profile with the same layouts and keys: a new
  // transform, and the pixel converted for that destination (wide to wide
  // is the identity, wide to sRGB is not).
  ASSERT_TRUE(src.TransformRow(wideDest, iccRGB8, iccBGR8, 1, 2, px.data(), toWide.data(), 1));
  EXPECT_TRUE(src.Applied);
  EXPECT_EQ(toWide, (std::vector<uint8_t>{40, 30, 200}));
  EXPECT_NE(toSRGB, toWide);

  // Another source layout or key replaces it too.
  src.Applied = false;
  ASSERT_TRUE(src.TransformRow(wideDest, iccBGR8, iccBGR8, 1, 2, px.data(), toWide.data(), 1));
  EXPECT_TRUE(src.Applied);
  src.Applied = false;
  ASSERT_TRUE(src.TransformRow(wideDest, iccBGR8, iccBGR8, 1, 3, px.data(), toWide.data(), 1));
  EXPECT_TRUE(src.Applied);

  // A destination that reloads its profile is a new destination.
  src.TransformRow(srgb, iccRGB8, iccBGR8, 0, 0, px.data(), toSRGB.data(), 1);
  src.Applied = false;
  srgb.LoadSRGB();
  src.TransformRow(srgb, iccRGB8, iccBGR8, 0, 0, px.data(), toSRGB.data(), 1);
  EXPECT_TRUE(src.Applied);

  src.FreeTransform();
  EXPECT_FALSE(src.HasTransform());
}

TEST(ICC, GrayLabAndSixteenBitSources) {
  TIEICC srgb;
  srgb.LoadSRGB();
  {
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    const auto gray = SaveProfile(cmsCreateGrayProfile(cmsD50_xyY(), g));
    cmsFreeToneCurve(g);
    TIEICC icc;
    ASSERT_TRUE(icc.LoadFromBuffer(gray.data(), int64_t(gray.size())));
    const std::vector<uint8_t> row = {0, 128, 255};
    std::vector<uint8_t> out(9);
    ASSERT_TRUE(icc.TransformRow(srgb, iccGray8, iccBGR8, 0, 0, row.data(), out.data(), 3));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(out[size_t(i * 3)], out[size_t(i * 3 + 1)], 1);
      EXPECT_NEAR(out[size_t(i * 3 + 1)], out[size_t(i * 3 + 2)], 1);
    }
    EXPECT_LE(out[0], 1);
    EXPECT_GE(out[6], 254);
    // Three channels of "the profile's own space" do not fit a gray
    // profile: refused (the library would read past its gray matrix).
    EXPECT_FALSE(icc.TransformRow(srgb, iccAny3x8, iccBGR8, 0, 0, out.data(), out.data(), 3));
  }
  {
    // ieCIELab bytes: a and b are signed, so 0 is neutral.
    const auto lab = SaveProfile(cmsCreateLab4Profile(nullptr));
    TIEICC icc;
    ASSERT_TRUE(icc.LoadFromBuffer(lab.data(), int64_t(lab.size())));
    const std::vector<uint8_t> row = {255, 0, 0, 128, 0, 0, 128, 60, 0};
    std::vector<uint8_t> out(9);
    ASSERT_TRUE(icc.TransformRow(srgb, iccLab8, iccBGR8, 0, 0, row.data(), out.data(), 3));
    EXPECT_GE(out[0], 250);  // white
    EXPECT_GE(out[2], 250);
    EXPECT_NEAR(out[3], out[5], 2);  // mid gray is neutral
    EXPECT_GT(out[8], out[6] + 60);  // positive a is reddish
  }
  {
    // 16-bit words, little- and big-endian, agree with the 8-bit path at
    // values that are multiples of 257.
    const auto wide = WideRGBProfile();
    TIEICC icc;
    icc.LoadFromBuffer(wide.data(), int64_t(wide.size()));
    const std::vector<uint8_t> rgb8 = {200, 30, 40};
    std::vector<uint8_t> le(6), be(6);
    for (int c = 0; c < 3; ++c) {
      const uint16_t v = uint16_t(rgb8[size_t(c)] * 257);
      le[size_t(2 * c)] = uint8_t(v), le[size_t(2 * c + 1)] = uint8_t(v >> 8);
      be[size_t(2 * c)] = uint8_t(v >> 8), be[size_t(2 * c + 1)] = uint8_t(v);
    }
    std::vector<uint8_t> o8(3), oLE(3), oBE(3);
    ASSERT_TRUE(icc.TransformRow(srgb, iccRGB8, iccBGR8, 0, 0, rgb8.data(), o8.data(), 1));
    ASSERT_TRUE(icc.TransformRow(srgb, iccRGB16, iccBGR8, 0, 0, le.data(), oLE.data(), 1));
    ASSERT_TRUE(icc.TransformRow(srgb, iccRGB16BE, iccBGR8, 0, 0, be.data(), oBE.data(), 1));
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(oLE[size_t(c)], o8[size_t(c)], 1);
      EXPECT_EQ(oLE[size_t(c)], oBE[size_t(c)]);
    }
    // Three bytes of the profile's own space: for an RGB profile, RGB.
    std::vector<uint8_t> oAny(3);
    ASSERT_TRUE(icc.TransformRow(srgb, iccAny3x8, iccBGR8, 0, 0, rgb8.data(), oAny.data(), 1));
    EXPECT_EQ(oAny, o8);
    // A CMYK layout does not fit an RGB profile: no transform.
    const std::vector<uint8_t> cmyk = {0, 0, 0, 0};
    EXPECT_FALSE(icc.TransformRow(srgb, iccCMYKInv8, iccBGR8, 0, 0, cmyk.data(), o8.data(), 1));
    EXPECT_FALSE(icc.TransformRow(srgb, 9, iccBGR8, 0, 0, cmyk.data(), o8.data(), 1));
  }
}

}  // namespace
