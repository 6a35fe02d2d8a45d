// The filter host against the native build of the helper and the native
// test plug-ins: the whole run, protocol and recovery, without Wine.

#include "tests/pluginhost/filterhostcases.h"

const bool kCheckRestart = true;

std::string WhyTheHelperCannotRunHere(lf::TPSFilterHost&) { return {}; }

std::unique_ptr<lf::TPSFilterHost> MakeHost() {
  auto host = std::make_unique<lf::TPSFilterHost>();
  host->HelperCommand = {LF_TEST_NATIVE_HELPER};
  return host;
}

std::string PluginFile(const std::string& module) { return std::string(LF_TEST_PLUGIN_DIR) + "/" + module + ".so"; }

namespace {

TEST(FilterHostWithoutHelper, RunFailsWithAClearMessage) {
  lf::TPSFilterHost host;
  host.HelperCommand = {"/nonexistent/wine-helper"};
  lf::TPSPluginInfo info;
  info.FileName = PluginFile("testfilters");
  info.EntryPoint = "Identity";
  EXPECT_FALSE(host.LoadPlugin(info));
  lf::TBitmap32 bmp(4, 4);
  host.Bitmap = &bmp;
  host.OriginalBitmap.Assign(bmp);
  try {
    host.Execute();
    ADD_FAILURE() << "no error";
  } catch (const lf::EFilterHostError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be started"), std::string::npos) << e.what();
  }
}

// The block descriptions come from the helper, where plug-in code runs: a
// block outside the shared memory or with impossible planes ends the run,
// and a picture already written to is given back as it was.
TEST(FilterHostWithBrokenHelper, RefusesOutputBlocksItCannotTrust) {
  for (const char* mode : {"outside", "goodthenbad"}) {
    lf::TPSFilterHost host;
    host.HelperCommand = {LF_TEST_FAKE_HELPER, mode};
    lf::TPSPluginInfo info;
    info.FileName = "any";
    info.EntryPoint = "any";
    ASSERT_TRUE(host.LoadPlugin(info)) << mode;
    lf::TBitmap32 source(16, 9), bmp;
    source.Clear(lf::Color32(10, 20, 30));
    bmp.Assign(source);
    host.Bitmap = &bmp;
    host.OriginalBitmap.Assign(source);
    EXPECT_THROW(host.Execute(), lf::EFilterHostError) << mode;
    EXPECT_TRUE(bmp.SamePixels(source)) << mode;
    EXPECT_EQ(host.HelperPid(), 0) << mode;
  }
}

// A caller whose picture goes during a run takes the bitmap away in one of
// the events: the host ends the run there and writes no further block.
class FilterHostAbandon : public filterhostcases::FilterHostTest {};

TEST_F(FilterHostAbandon, ABitmapTakenAwayDuringTheRunIsNotWrittenAgain) {
  Load("Strips");
  host().OnAdvanceState = [&](lf::TPSFilterHost& h) {
    if (++advances == 2) h.Bitmap = nullptr;  // before the first strip comes back
  };
  EXPECT_FALSE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(host().HelperPid(), 0);
  // The next run starts a new helper.
  host().Bitmap = &bitmap;
  host().OnAdvanceState = nullptr;
  Load("Invert");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(3, 4), filterhostcases::Inverted(*source.PixelPtr(3, 4)));
}

}  // namespace
