#pragma once
// The filter-run cases, shared by the two test programs that drive the
// host: one against the native helper (fast, every build), one against the
// Windows helper under Wine. Each program defines MakeHost() (a host with
// its helper command) and PluginFile(module).
//
// The test plug-ins report each call as progress (1000 + selector, 9999),
// so a test can read which selectors were called.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap32.h"
#include "pluginhost/psfilterhost.h"

std::unique_ptr<lf::TPSFilterHost> MakeHost();
std::string PluginFile(const std::string& module);
// Whether a new helper starts quickly enough to check the restart after a
// crash here (a helper under emulated Wine takes minutes).
extern const bool kCheckRestart;
// Why the cases cannot run on this machine, or empty. Asked once, after the
// host is made.
std::string WhyTheHelperCannotRunHere(lf::TPSFilterHost& host);

namespace filterhostcases {

using namespace lf;

// R = x * 7, G = y * 3, B = x + y, A = 0x80.
inline void Paint(TBitmap32& bmp, int w, int h) {
  bmp.SetSize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) *bmp.PixelPtr(x, y) = Color32(uint8_t(x * 7), uint8_t(y * 3), uint8_t(x + y), 0x80);
}

inline TColor32 Inverted(TColor32 c) { return (c & 0xFF000000u) | (~c & 0x00FFFFFFu); }

class FilterHostTest : public ::testing::Test {
 protected:
  // One host (and so one helper) for the whole program: starting Wine is slow.
  static void SetUpTestSuite() {
    if (host_) return;
    host_ = MakeHost();
    skipReason_ = WhyTheHelperCannotRunHere(*host_);
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    host_->OnProgress = [this](TPSFilterHost&, int32_t done, int32_t total) {
      if (total == 9999)
        selectors.push_back(done - 1000);
      else
        progress.push_back({done, total});
    };
    host_->OnTestAbort = nullptr;
    host_->OnColorServices = nullptr;
    host_->OnAdvanceState = [this](TPSFilterHost&) { ++advances; };
    host_->Mask = nullptr;
    host_->ExecuteLastFilter = false;
    host_->DisplayOutput = false;
    host_->BackColor = 0xFF000000;
    host_->ForeColor = 0xFFFFFFFF;
    Paint(source, 23, 17);
    bitmap.Assign(source);
    host_->Bitmap = &bitmap;
    host_->OriginalBitmap.Assign(source);
  }
  void TearDown() override { host_->UnloadPlugin(); }

  void Load(const std::string& entry, const std::string& module = "testfilters") {
    TPSPluginInfo info;
    info.FileName = PluginFile(module);
    info.EntryPoint = entry;
    ASSERT_TRUE(host_->LoadPlugin(info)) << entry;
  }
  TPSFilterHost& host() { return *host_; }

  static inline std::unique_ptr<TPSFilterHost> host_;
  static inline std::string skipReason_;
  TBitmap32 source, bitmap;
  std::vector<int> selectors;
  std::vector<std::pair<int, int>> progress;
  int advances = 0;
};

TEST_F(FilterHostTest, IdentityAndInvertOnTheWholePicture) {
  Load("Identity");
  EXPECT_TRUE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(advances, 1);
  Load("Invert");
  EXPECT_TRUE(host().Execute());
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) ASSERT_EQ(*bitmap.PixelPtr(x, y), Inverted(*source.PixelPtr(x, y)));
}

TEST_F(FilterHostTest, StripsWriteEachBlockBack) {
  Load("Strips");
  host().DisplayOutput = true;
  int repaints = 0;
  bitmap.OnChange = [&](TBitmap32&) { ++repaints; };
  EXPECT_TRUE(host().Execute());
  bitmap.OnChange = nullptr;
  EXPECT_EQ(repaints, 3);  // rows 0-6, 7-13, 14-16
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) ASSERT_EQ(*bitmap.PixelPtr(x, y), Inverted(*source.PixelPtr(x, y)));
}

TEST_F(FilterHostTest, SampledInput) {
  Load("Sampled");
  EXPECT_TRUE(host().Execute());
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x)
      ASSERT_EQ(*bitmap.PixelPtr(x, y) & 0xFFFFFF, *source.PixelPtr(x / 2 * 2, y / 2 * 2) & 0xFFFFFF) << x << "," << y;
}

TEST_F(FilterHostTest, NestedRequestServedFromTheCacheAndWrittenBackAsDelivered) {
  Load("Nested");
  EXPECT_TRUE(host().Execute());
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) {
      const bool inner = y >= 2 && y < 6 && x >= 3 && x < 8;
      ASSERT_EQ(*bitmap.PixelPtr(x, y), inner ? Inverted(*source.PixelPtr(x, y)) : *source.PixelPtr(x, y))
          << x << "," << y;
    }
}

TEST_F(FilterHostTest, OneAndTwoPlaneRequests) {
  Load("OnePlane");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(5, 9), *source.PixelPtr(5, 9) & 0xFFFF00FFu);  // green cleared, alpha kept
  bitmap.Assign(source);
  Load("TwoPlanes");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(5, 9), (*source.PixelPtr(5, 9) & 0xFFFF0000u) | (~*source.PixelPtr(5, 9) & 0xFFFF));
}

TEST_F(FilterHostTest, MaskAndAutomaticMask) {
  TByteMap mask(23, 17);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) *mask.ValPtr(x, y) = x < 10 ? 0 : 255;
  host().Mask = &mask;
  Load("MaskRed");
  EXPECT_TRUE(host().Execute());
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) {
      // Left: mask 0, the automatic mask gives the unfiltered pixel back.
      // Right: the inverted pixel, with the mask value (255) as red.
      const TColor32 want = x < 10 ? *source.PixelPtr(x, y) : (Inverted(*source.PixelPtr(x, y)) | 0x00FF0000u);
      ASSERT_EQ(*bitmap.PixelPtr(x, y), want) << x << "," << y;
    }
}

TEST_F(FilterHostTest, CancelInParametersRestoresAndKeepsTheParameters) {
  Load("CancelInParameters");
  bitmap.Clear(0);  // whatever the bitmap holds, a cancel gives the original back
  EXPECT_FALSE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(selectors, (std::vector<int>{1, 5}));
}

TEST_F(FilterHostTest, ResultCodes) {
  Load("ColorModeAtStart");
  try {
    host().Execute();
    ADD_FAILURE() << "no error";
  } catch (const EPhotoshopError& e) {
    EXPECT_STREQ(e.what(), "The plug-in does not support the current color mode.");
  }
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3}));  // no finish call
  selectors.clear();
  Load("OneFromContinue");
  EXPECT_FALSE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 4, 5}));
  selectors.clear();
  Load("NoRect");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 5}));
  Load("ErrorWithText");
  EXPECT_THROW(host().Execute(), EPhotoshopError);
  EXPECT_EQ(host().LastErrorString(), "Oops!");
}

TEST_F(FilterHostTest, FailingFinishAfterCancelStillRestoresThePicture) {
  Load("FinishFailsAfterCancel");
  bitmap.Clear(0);
  EXPECT_THROW(host().Execute(), EPhotoshopError);
  EXPECT_TRUE(bitmap.SamePixels(source));
}

TEST_F(FilterHostTest, SavedParametersRepeatWithoutTheDialog) {
  Load("Params");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(RedComponent(*bitmap.PixelPtr(4, 4)), 0x5A);
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 4, 5}));
  selectors.clear();
  bitmap.Assign(source);
  host().ExecuteLastFilter = true;
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(RedComponent(*bitmap.PixelPtr(4, 4)), 0x5A);
  EXPECT_EQ(selectors, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(FilterHostTest, ColorServicesAskTheOwner) {
  Load("PickColor");
  host().OnColorServices = [](TPSFilterHost&, TColorServicesInfo& info) {
    if (info.selector == 0) {
      info.colorComponents[0] = 10;
      info.colorComponents[1] = 20;
      info.colorComponents[2] = 30;
    }
  };
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(3, 3), Color32(10, 20, 30, 0x80));
}

TEST_F(FilterHostTest, AbortPollCancelsTheRun) {
  Load("AbortPoll");
  int polls = 0;
  host().OnTestAbort = [&](TPSFilterHost&, bool& abort) { abort = ++polls > 3; };
  EXPECT_FALSE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(selectors.back(), 5);  // finish was called
  EXPECT_NE(host().HelperPid(), 0);  // the plug-in stopped by itself
}

TEST_F(FilterHostTest, AboutAndMissingEntries) {
  Load("About");
  EXPECT_EQ(host().About(), 7);
  TPSPluginInfo info;
  info.FileName = PluginFile("testfilters");
  info.EntryPoint = "NoSuchEntry";
  EXPECT_FALSE(host().LoadPlugin(info));
  EXPECT_TRUE(host().Execute());  // nothing is called
  EXPECT_TRUE(bitmap.SamePixels(source));
  info.FileName = PluginFile("no-such-module");
  EXPECT_FALSE(host().LoadPlugin(info));
}

TEST_F(FilterHostTest, SharedMappingLastsAndItsNameIsGoneDuringTheRun) {
  Load("Invert");
  std::string during;
  host().OnAdvanceState = [&](TPSFilterHost& h) { during = h.SharedFilePath(); };
  EXPECT_TRUE(host().Execute());
  ASSERT_FALSE(during.empty());
  EXPECT_FALSE(std::filesystem::exists(during)) << during;
  host().OnAdvanceState = nullptr;
  const uint64_t size = host().SharedSize();
  // A picture of the same size or smaller runs in the same mapping.
  bitmap.Assign(source);
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(host().SharedFilePath(), during);
  Paint(source, 5, 4);
  bitmap.Assign(source);
  host().OriginalBitmap.Assign(source);
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(host().SharedFilePath(), during);
  EXPECT_EQ(*bitmap.PixelPtr(4, 3), Inverted(*source.PixelPtr(4, 3)));
  // A larger one replaces it.
  Paint(source, 64, 48);
  bitmap.Assign(source);
  host().OriginalBitmap.Assign(source);
  EXPECT_TRUE(host().Execute());
  EXPECT_NE(host().SharedFilePath(), during);
  EXPECT_GT(host().SharedSize(), size);
  EXPECT_FALSE(std::filesystem::exists(host().SharedFilePath()));
  EXPECT_EQ(*bitmap.PixelPtr(63, 47), Inverted(*source.PixelPtr(63, 47)));
}

// The picture's own alpha stays, whatever the original holds there.
TEST_F(FilterHostTest, AlphaOfThePictureStays) {
  Load("Identity");
  bitmap.Clear(Color32(1, 2, 3, 0x44));
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(7, 5), (*source.PixelPtr(7, 5) & 0x00FFFFFFu) | 0x44000000u);
}

// The preview of a dialog: the plug-in draws a part of its own pixel map
// with a 32-bit source rectangle onto a surface of its own, and paints the
// picture with the first pixel drawn (map pixel 1, 1: red 41, green 81).
TEST_F(FilterHostTest, DisplayPixelsDrawsThePluginsPreview) {
  Load("Preview");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(0, 0), Color32(41, 81, 200, 0x80));
}

TEST_F(FilterHostTest, PropertySuiteAnswersNotAvailable) {
  Load("Properties");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*bitmap.PixelPtr(6, 6), Inverted(*source.PixelPtr(6, 6)));
}

TEST_F(FilterHostTest, LoadErrorSaysWhy) {
  TPSPluginInfo info;
  info.FileName = PluginFile("testmissing");
  info.EntryPoint = "Missing";
  EXPECT_FALSE(host().LoadPlugin(info));
  EXPECT_NE(host().LoadError().find("lfmissing"), std::string::npos) << host().LoadError();
  info.FileName = PluginFile("testfilters");
  info.EntryPoint = "NoSuchEntry";
  EXPECT_FALSE(host().LoadPlugin(info));
  EXPECT_NE(host().LoadError().find("NoSuchEntry"), std::string::npos) << host().LoadError();
  Load("Identity");
  EXPECT_EQ(host().LoadError(), "");
}

TEST_F(FilterHostTest, RefusesPicturesItCannotRun) {
  Load("Identity");
  TBitmap32 wide(40000, 1);
  host().Bitmap = &wide;
  host().OriginalBitmap.Assign(wide);
  EXPECT_THROW(host().Execute(), std::range_error);
  TByteMap smallMask(3, 3);
  host().Bitmap = &bitmap;
  host().OriginalBitmap.Assign(source);
  host().Mask = &smallMask;
  EXPECT_THROW(host().Execute(), EFilterHostError);
  EXPECT_TRUE(selectors.empty());  // refused before any plug-in call
}

// These end the helper, so they run after every other case (a new helper
// under Wine takes long to start): gtest runs a suite's cases together, in
// the order the suites first appear.
class FilterHostEndTest : public FilterHostTest {};

TEST_F(FilterHostEndTest, CrashIsReportedAndThePictureIsUnchanged) {
  Load("Crash");
  try {
    host().Execute();
    ADD_FAILURE() << "no error";
  } catch (const EFilterHostError& e) {
    EXPECT_NE(std::string(e.what()).find("crashed"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(host().HelperPid(), 0);
  if (!kCheckRestart) return;
  Load("Invert");  // a new helper
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(1, 1), Inverted(*source.PixelPtr(1, 1)));
}

TEST_F(FilterHostEndTest, HangIsEndedAfterCancel) {
  Load("Hang");
  host().CancelGraceMs = 500;
  const int pid = host().HelperPid();
  host().OnTestAbort = [](TPSFilterHost&, bool& abort) { abort = true; };
  EXPECT_FALSE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(host().HelperPid(), 0);
  EXPECT_NE(pid, 0);
}

}  // namespace filterhostcases
