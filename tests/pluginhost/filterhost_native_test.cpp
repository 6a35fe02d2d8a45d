// The filter host against the native build of the helper and the native
// test plug-ins: the whole run, protocol and recovery, without Wine.

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/childprocess.h"
#include "pluginhost/wineprefix.h"
#include "tests/pluginhost/filterhostcases.h"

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

// The host's own logic, the same whichever helper runs the plug-in.
namespace filterhostcases {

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

TEST_F(FilterHostTest, CancelInParametersRestoresThePicture) {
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

TEST_F(FilterHostTest, PropertySuiteAnswersNotAvailable) {
  Load("Properties");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*bitmap.PixelPtr(6, 6), Inverted(*source.PixelPtr(6, 6)));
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

}  // namespace filterhostcases

namespace {

// Waits until `file` is there (as above).
bool Appears(const std::filesystem::path& file) {
  for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i) usleep(10000);
  return std::filesystem::exists(file);
}

// The editor's start of Wine and its prefix handling, with a stand-in for
// Wine on the PATH: it runs the native helper, and makes a prefix where
// there is none. A prefix whose system.reg says "broken" starts nothing, as
// one made while Wine could not start; a relative prefix path is refused,
// as Wine refuses it. Files in the scratch folder make it fail at once
// ("no-wine"; "wine-says": with the file's lines on standard error, as
// Wine says why), work for 3 s first ("busy") or hang ("hang"); each start
// leaves "wine-started". With "daemons" it first starts a session as Wine
// does, whose processes leave its tree and carry its environment: a
// wineserver (which writes "registry-saved" in the prefix when asked to
// end with SIGTERM) and a service, writes the registry of a prefix not made
// yet ("half"), and leaves "daemons-started".
class WinePrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const std::string d = dir.path().string();
    std::ofstream(bin / "wineserver") << "#!/bin/bash\n"
                                         "trap 'echo saved >\"$WINEPREFIX/registry-saved\"; exit 0' TERM\n"
                                         "while :; do sleep 1 & wait $!; done\n";
    std::filesystem::permissions(bin / "wineserver", std::filesystem::perms::owner_all);
    std::ofstream(bin / "wine") << "#!/bin/bash\n"
                                   "touch '"
                                << d
                                << "/wine-started'\n"
                                   "if [ -e '"
                                << d
                                << "/daemons' ]; then\n"
                                   "  [ -f \"$WINEPREFIX/system.reg\" ] || echo half >\"$WINEPREFIX/system.reg\"\n"
                                   "  setsid -f '"
                                << bin.string()
                                << "/wineserver' </dev/null >/dev/null 2>&1\n"
                                   "  setsid -f sleep 300 </dev/null >/dev/null 2>&1\n"
                                   "  touch '"
                                << d
                                << "/daemons-started'\n"
                                   "fi\n"
                                   "[ -e '"
                                << d << "/wine-says' ] && { sed \"s|PREFIX|$WINEPREFIX|\" '" << d
                                << "/wine-says' >&2; exit 1; }\n"
                                   "[ -e '"
                                << d
                                << "/no-wine' ] && exit 1\n"
                                   "[ -e '"
                                << d
                                << "/hang' ] && exec sleep 60\n"
                                   "if [ -e '"
                                << d
                                << "/busy' ]; then while [ $SECONDS -lt 3 ]; do :; done; fi\n"
                                   "[[ $WINEPREFIX == /* ]] || exit 1\n"
                                   "[ \"$(cat \"$WINEPREFIX/system.reg\" 2>/dev/null)\" = broken ] && exit 1\n"
                                   "mkdir -p \"$WINEPREFIX\"\n"
                                   "[ -f \"$WINEPREFIX/system.reg\" ] || echo made >\"$WINEPREFIX/system.reg\"\n"
                                   "exec \"$@\"\n";
    std::filesystem::permissions(bin / "wine", std::filesystem::perms::owner_all);
    path_ = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
    host.HelperCommand = {"wine", LF_TEST_NATIVE_HELPER};
    host.WinePrefix = prefix.string();
    // A stand-in that ends is seen ending, however busy the machine is: only
    // the cases of a start that stalls shorten the wait.
    host.HelperStallMs = 10 * 60 * 1000;
    host.OnStatus = [this](const std::string& text) { status.push_back(text); };
    info.FileName = PluginFile("testfilters");
    info.EntryPoint = "Identity";
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    // What a failed case left of the sessions it started.
    for (const auto& p : {prefix, dir / "other"})
      for (const pid_t pid : filterhostcases::ProcessesOfPrefix(p.string())) kill(pid, SIGKILL);
  }
  // A prefix (with a file of the user's in it); `ours` marks it as made by
  // the editor.
  void Prefix(const std::filesystem::path& at, const std::string& reg, bool ours) {
    std::filesystem::create_directories(at);
    std::ofstream(at / "system.reg") << reg;
    std::ofstream(at / "mine.txt") << "a file of the user's";
    if (ours) std::ofstream(at / lf::kPrefixMark) << "";
  }
  std::string Reg(const std::filesystem::path& at) {
    std::string text;
    std::ifstream(at / "system.reg") >> text;
    return text;
  }
  bool Exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }
  std::filesystem::path Beside(const std::string& suffix) { return prefix.string() + suffix; }

  lftest::ScratchDir dir;
  std::filesystem::path prefix = dir / "share" / "wine";
  std::string path_;
  lf::TPSFilterHost host;
  lf::TPSPluginInfo info;
  std::vector<std::string> status;
};

// A prefix of ours that Wine ends in is made anew. The old one is set
// aside where nothing of the user's stands (a folder of theirs at
// <prefix>.broken stays untouched), the copy set aside by an earlier repair
// goes, and so does this one once the new prefix works.
TEST_F(WinePrefixTest, OurPrefixThatWineEndsInIsMadeAnewAndTheCopyGoesOnceItWorks) {
  Prefix(prefix, "broken", true);
  Prefix(Beside(".broken"), "theirs", false);
  Prefix(Beside(".broken-3"), "old", false);
  std::ofstream(Beside(".broken-3") / lf::kSetAsideMark) << "";
  ASSERT_TRUE(host.LoadPlugin(info)) << host.LoadError();
  EXPECT_EQ(Reg(prefix), "made");
  EXPECT_TRUE(Exists(prefix / lf::kPrefixMark));
  EXPECT_EQ(Reg(Beside(".broken")), "theirs");
  EXPECT_TRUE(Exists(Beside(".broken") / "mine.txt"));
  EXPECT_FALSE(Exists(Beside(".broken-2")));
  EXPECT_FALSE(Exists(Beside(".broken-3")));
  // A working prefix is used as it is, by a new helper too.
  std::ofstream(prefix / "mine.txt") << "kept";
  lf::TPSFilterHost again;
  again.HelperCommand = host.HelperCommand;
  again.WinePrefix = prefix.string();
  ASSERT_TRUE(again.LoadPlugin(info)) << again.LoadError();
  EXPECT_TRUE(Exists(prefix / "mine.txt"));
}

// A prefix made in a folder that was not there is ours.
TEST_F(WinePrefixTest, APrefixMadeWhereNothingWasIsOurs) {
  ASSERT_TRUE(host.LoadPlugin(info)) << host.LoadError();
  EXPECT_EQ(Reg(prefix), "made");
  EXPECT_TRUE(Exists(prefix / lf::kPrefixMark));
}

// A prefix we did not make (one chosen by setting, the user's own) is
// never set aside or removed.
TEST_F(WinePrefixTest, APrefixWeDidNotMakeIsLeftAlone) {
  Prefix(prefix, "broken", false);
  EXPECT_FALSE(host.LoadPlugin(info));
  EXPECT_NE(host.LoadError().find("was not made by Lumaforge"), std::string::npos) << host.LoadError();
  EXPECT_EQ(Reg(prefix), "broken");
  EXPECT_TRUE(Exists(prefix / "mine.txt"));
  EXPECT_FALSE(Exists(Beside(".broken")));
}

// Only our mark, or a real folder at the very path of our data folder
// (made by earlier versions without a mark), makes a prefix ours; nothing
// reached through a link does. With our data folder a link to the user's
// own prefix, that prefix (named by setting, or through the link) is never
// set aside or removed, and the message says what the user can do.
TEST_F(WinePrefixTest, OnlyOurMarkOrOurVeryFolderMakesAPrefixOurs) {
  struct TRestore {
    std::string data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    ~TRestore() {
      unsetenv("LUMAFORGE_WINEPREFIX");
      if (data.empty())
        unsetenv("XDG_DATA_HOME");
      else
        setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
  } restore;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const auto own = dir / "data" / "lumaforge" / "wine";
  const auto theirs = dir / "mine";
  std::filesystem::create_directories(own.parent_path());
  Prefix(theirs, "broken", false);
  std::filesystem::create_directory_symlink(theirs, own);
  host.WinePrefix.clear();
  for (const std::string& named : {theirs.string(), theirs.string() + "/", std::string()}) {
    SCOPED_TRACE("LUMAFORGE_WINEPREFIX=" + named);
    setenv("LUMAFORGE_WINEPREFIX", named.c_str(), 1);
    EXPECT_FALSE(host.LoadPlugin(info));
    EXPECT_NE(host.LoadError().find("was not made by Lumaforge, so it is left as it is"), std::string::npos)
        << host.LoadError();
    EXPECT_NE(host.LoadError().find("point LUMAFORGE_WINEPREFIX at a folder that does not exist yet"),
              std::string::npos)
        << host.LoadError();
    EXPECT_EQ(Reg(theirs), "broken");
    EXPECT_TRUE(Exists(theirs / "mine.txt"));
    EXPECT_FALSE(Exists(theirs / lf::kPrefixMark));
    EXPECT_TRUE(std::filesystem::is_symlink(own));
    EXPECT_FALSE(Exists(theirs.string() + ".broken"));
    EXPECT_FALSE(Exists(own.string() + ".broken"));
  }
  // A real, unmarked folder at our data folder's path is ours.
  std::filesystem::remove(own);
  Prefix(own, "broken", false);
  ASSERT_TRUE(host.LoadPlugin(info)) << host.LoadError();
  EXPECT_EQ(Reg(own), "made");
  EXPECT_FALSE(Exists(own.string() + ".broken"));
}

// A prefix folder named with a trailing separator (as shell completion
// writes it), or with empty or "." names, is that folder: the prefix
// functions and the host treat it as written plainly. A new prefix there
// is marked ours, and a broken one of ours is set aside beside it (not
// inside it) and made anew.
TEST_F(WinePrefixTest, APrefixNamedWithATrailingSeparatorIsThatFolder) {
  for (const std::string spelling : {"/", "//", "/.", "/./"}) {
    const std::string named = prefix.string() + spelling;
    SCOPED_TRACE(named);
    std::filesystem::remove_all(dir / "share");
    ASSERT_TRUE(lf::MakeOurPrefixFolder(named));
    EXPECT_TRUE(Exists(prefix / lf::kPrefixMark));
    EXPECT_TRUE(lf::PrefixIsOurs(named, {}));
    std::string why;
    const auto copy = lf::SetPrefixAside(named, why);
    EXPECT_EQ(copy, Beside(".broken")) << why;
    EXPECT_TRUE(Exists(Beside(".broken") / lf::kSetAsideMark));
    ASSERT_TRUE(lf::MakeOurPrefixFolder(named));
    ASSERT_TRUE(lf::PutPrefixBack(copy, named));
    EXPECT_FALSE(Exists(prefix / lf::kSetAsideMark));
    EXPECT_FALSE(Exists(Beside(".broken")));
    ASSERT_FALSE(lf::SetPrefixAside(named, why).empty()) << why;
    lf::RemoveSetAsidePrefixes(named);
    EXPECT_FALSE(Exists(Beside(".broken")));

    std::filesystem::remove_all(dir / "share");
    lf::TPSFilterHost made, remade;
    for (lf::TPSFilterHost* h : {&made, &remade}) {
      h->HelperCommand = host.HelperCommand;
      h->WinePrefix = named;
    }
    ASSERT_TRUE(made.LoadPlugin(info)) << made.LoadError();
    EXPECT_TRUE(Exists(prefix / lf::kPrefixMark));
    std::ofstream(prefix / "system.reg") << "broken";
    ASSERT_TRUE(remade.LoadPlugin(info)) << remade.LoadError();
    EXPECT_EQ(Reg(prefix), "made");
    EXPECT_TRUE(Exists(prefix / lf::kPrefixMark));
    EXPECT_FALSE(Exists(Beside(".broken")));
    EXPECT_FALSE(Exists(prefix / ".broken"));
  }
}

// A link to a prefix we made is left alone like any link (another time it
// may lead to a prefix of the user's), however it is written; the message
// says it is a link and names the folder, instead of calling the prefix
// not ours.
TEST_F(WinePrefixTest, ALinkToOurPrefixIsLeftAloneAndTheMessageSaysItIsALink) {
  Prefix(prefix, "broken", true);
  const auto link = dir / "link";
  std::filesystem::create_directory_symlink(prefix, link);
  for (const std::string spelling : {"", "/"}) {
    SCOPED_TRACE(link.string() + spelling);
    host.WinePrefix = link.string() + spelling;
    EXPECT_FALSE(host.LoadPlugin(info));
    const std::string error = host.LoadError();
    EXPECT_NE(error.find("(a link to " + prefix.string() + ") is a link"), std::string::npos) << error;
    EXPECT_NE(error.find("point LUMAFORGE_WINEPREFIX at the folder itself (" +
                         std::filesystem::canonical(prefix).string() + ")"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("was not made by Lumaforge"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Reg(prefix), "broken");
    EXPECT_TRUE(Exists(prefix / "mine.txt"));
    EXPECT_FALSE(Exists(link.string() + ".broken"));
    EXPECT_FALSE(Exists(Beside(".broken")));
  }
}

// The prefix is the folder its path reaches, as Wine reaches it: the
// parent as the file system resolves it (a link and a ".." after it
// followed), the last name as written, a relative path from the folder the
// program was started in (the editor's current folder follows its
// browser). Our mark is looked for there, a copy set aside beside it, and
// Wine given that path: a marked prefix of ours where the path leads when
// read as text (`textual`) makes nothing ours, and nothing is made in the
// current folder. Each row names the prefix (LUMAFORGE_WINEPREFIX) one way;
// a prefix of the user's at the folder it reaches stays as it is, and
// where nothing is, our prefix is made there.
TEST_F(WinePrefixTest, APrefixIsTheFolderItsPathReaches) {
  namespace fs = std::filesystem;
  struct TRestore {
    fs::path folder = fs::current_path();
    ~TRestore() {
      unsetenv("LUMAFORGE_WINEPREFIX");
      fs::current_path(folder);
    }
  } restore;
  const fs::path root = fs::canonical(dir.path());
  // k/p: a broken prefix of ours; k/lnk leads into u, where u/p is a
  // broken prefix of the user's.
  Prefix(root / "k" / "p", "broken", true);
  Prefix(root / "u" / "p", "broken", false);
  fs::create_directories(root / "u" / "d");
  fs::create_directory_symlink(root / "u" / "d", root / "k" / "lnk");
  // The current folder moves deeper than the start folder, so that the
  // relative path read from it leads somewhere else inside the scratch
  // folder.
  fs::path elsewhere = root / "elsewhere";
  for (auto at = restore.folder.begin(); at != restore.folder.end(); ++at) elsewhere /= "d";
  fs::create_directories(elsewhere);
  const fs::path relative = fs::relative(root / "r" / "p", restore.folder);
  struct TRow {
    const char* name;
    fs::path named, real, textual;
    bool theirs;  // a prefix of the user's at `real`, else nothing
  };
  const TRow rows[] = {
      {"'..' after a link", root / "k" / "lnk" / ".." / "p", root / "u" / "p", root / "k" / "p", true},
      {"a relative path", relative, root / "r" / "p", (elsewhere / relative).lexically_normal(), false},
  };
  fs::current_path(elsewhere);
  for (const TRow& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": LUMAFORGE_WINEPREFIX=" + row.named.string());
    const bool oursAtText = Exists(row.textual);
    setenv("LUMAFORGE_WINEPREFIX", row.named.c_str(), 1);
    lf::TPSFilterHost named;
    named.HelperCommand = host.HelperCommand;
    EXPECT_EQ(named.LoadPlugin(info), !row.theirs) << named.LoadError();
    if (row.theirs) {
      EXPECT_NE(named.LoadError().find("The Wine prefix " + row.real.string() + " was not made by Lumaforge"),
                std::string::npos)
          << named.LoadError();
      EXPECT_EQ(Reg(row.real), "broken");
      EXPECT_TRUE(Exists(row.real / "mine.txt"));
      EXPECT_FALSE(Exists(row.real / lf::kPrefixMark));
    } else {
      EXPECT_EQ(Reg(row.real), "made");
      EXPECT_TRUE(Exists(row.real / lf::kPrefixMark));
    }
    EXPECT_FALSE(Exists(row.real.string() + ".broken"));
    // What stands where the text points stays as it was.
    EXPECT_EQ(Exists(row.textual), oursAtText);
    if (oursAtText) {
      EXPECT_EQ(Reg(row.textual), "broken");
    }
    EXPECT_FALSE(Exists(row.textual.string() + ".broken"));
  }
}

// A relative prefix path is read from the folder the program was started
// in, whatever folder is current since: "." and "./" name the start folder
// itself, as "x" names a folder in it, and a prefix of ours in the current
// folder is not the prefix ".".
TEST_F(WinePrefixTest, ARelativePrefixIsReadFromTheStartFolder) {
  namespace fs = std::filesystem;
  struct TRestore {
    fs::path folder = fs::current_path();
    ~TRestore() { fs::current_path(folder); }
  } restore;
  const fs::path start = restore.folder;
  const fs::path above = start.parent_path();
  std::ofstream(dir / lf::kPrefixMark) << "";
  fs::current_path(dir.path());
  const std::pair<const char*, fs::path> rows[] = {
      {".", start},       {"./", start},       {".//.", start},       {"./x", start / "x"},
      {"x", start / "x"}, {"x/", start / "x"}, {"x/..", start},       {"./x/../y", start / "y"},
      {"..", above},      {"../", above},      {"../x", above / "x"}, {"./../x/.", above / "x"},
  };
  for (const auto& [named, folder] : rows) {
    SCOPED_TRACE(named);
    EXPECT_EQ(lf::PlainPrefixPath(named), folder);
  }
  EXPECT_FALSE(lf::PrefixIsOurs(".", {}));
  EXPECT_FALSE(lf::PrefixIsOurs("./", {}));
}

// Where Wine does not start at all, the prefix was not the cause: it is
// put back as it was, and the message says what was seen.
TEST_F(WinePrefixTest, WhereWineDoesNotStartAtAllThePrefixIsPutBack) {
  Prefix(prefix, "good", true);
  std::ofstream(dir / "no-wine") << "";
  EXPECT_FALSE(host.LoadPlugin(info));
  EXPECT_NE(host.LoadError().find("did not start under Wine: Wine ended after"), std::string::npos) << host.LoadError();
  EXPECT_NE(host.LoadError().find("(exit code 1)"), std::string::npos) << host.LoadError();
  EXPECT_EQ(Reg(prefix), "good");
  EXPECT_TRUE(Exists(prefix / "mine.txt"));
  EXPECT_FALSE(Exists(prefix / lf::kSetAsideMark));
  EXPECT_FALSE(Exists(Beside(".broken")));
}

// A prefix path Wine cannot use is refused before Wine starts, with the
// system's reason: Wine would say it only on its standard error, after a
// start that can take minutes. A folder that cannot be written is one
// under a file, on /proc or (where the tests do not run as root, for whom
// any folder is writable) one without write permission.
TEST_F(WinePrefixTest, AFolderWineCannotUseIsRefusedBeforeWineStarts) {
  namespace fs = std::filesystem;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory_symlink(root / "loop", root / "loop");
  fs::create_directory_symlink(root / "nowhere" / "wine", root / "dangling");
  std::ofstream(root / "file") << "";
  fs::create_directory(root / "locked");
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::pair<fs::path, std::string>> rows = {
      {root / "loop", "Too many levels of symbolic links"},
      {root / "loop" / "wine", "Too many levels of symbolic links"},
      {root / "file" / "wine", "Not a directory"},
      {root / "file", "Not a directory"},
      {root / "dangling", "No such file or directory (it is a link to " + (root / "nowhere" / "wine").string()},
      {"/proc/lumaforge-test/wine", "its folder /proc/lumaforge-test cannot be made (No such file or directory)"},
  };
  // Only root can give a folder to another user (here nobody's, on Debian
  // "nobody"): writable, and still no folder Wine runs in.
  if (geteuid() == 0) {
    fs::create_directory(root / "theirs");
    const passwd* nobody = getpwuid(65534);
    if (chown((root / "theirs").c_str(), 65534, 65534) == 0)
      rows.push_back({root / "theirs", "it is owned by another user (" +
                                           (nobody ? std::string(nobody->pw_name) + ", " : std::string()) +
                                           "user id 65534)"});
  }
  if (access((root / "locked").c_str(), W_OK) != 0) {
    rows.push_back({root / "locked" / "wine", "Permission denied"});
    rows.push_back({root / "locked", "Permission denied"});
  }
  for (const auto& [named, reason] : rows) {
    SCOPED_TRACE(named);
    host.WinePrefix = named.string();
    EXPECT_FALSE(host.LoadPlugin(info));
    const std::string error = host.LoadError();
    EXPECT_NE(error.find("the Wine prefix " + named.string() + " cannot be used (" + reason), std::string::npos)
        << error;
    EXPECT_NE(error.find("Make it a folder of your own that you can write in"), std::string::npos) << error;
    EXPECT_EQ(error.find("32-bit"), std::string::npos) << error;
    EXPECT_FALSE(Exists(dir / "wine-started"));
    EXPECT_TRUE(status.empty());
  }
  fs::permissions(root / "locked", fs::perms::owner_all);
}

// Where Wine ends, the message gives its own reason: the line of its
// standard error that says what went wrong. How 32-bit programs run here
// is added only where that may be the cause, not where Wine names the
// prefix.
TEST_F(WinePrefixTest, WhereWineEndsItsOwnReasonIsGiven) {
  struct TRow {
    const char* says;  // PREFIX: the prefix as Wine was given it
    std::string reason;
    bool runner;
  };
  const std::string plain = lf::PlainPrefixPath(prefix).string();
  const TRow rows[] = {
      {"\nwine: chdir to PREFIX : No such file or directory\n\n",
       "wine: chdir to " + plain + " : No such file or directory", false},
      {"wine: '/home' is not owned by you\nwine: cannot use directory PREFIX : Permission denied\n",
       "wine: cannot use directory " + plain + " : Permission denied", false},
      {"wine: failed to map the shared user data: c0000018\n", "wine: failed to map the shared user data: c0000018",
       true},
      {"/usr/bin/wine: 36: exec: /usr/lib/wine/wine: Exec format error\n",
       "/usr/bin/wine: 36: exec: /usr/lib/wine/wine: Exec format error", true},
      {"", "", true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.says);
    std::ofstream(dir / "wine-says") << row.says;
    EXPECT_FALSE(host.LoadPlugin(info));
    const std::string error = host.LoadError();
    EXPECT_NE(error.find("did not start under Wine: Wine ended after"), std::string::npos) << error;
    if (row.reason.empty()) {
      EXPECT_EQ(error.find("saying"), std::string::npos) << error;
    } else {
      EXPECT_NE(error.find("(exit code 1), saying \"" + row.reason + "\"."), std::string::npos) << error;
    }
    EXPECT_EQ(error.find("32-bit") != std::string::npos, row.runner) << error;
  }
}

// A start that takes longer than the stall limit is waited for while Wine
// works, with a text for the user every second and an empty one at the end.
TEST_F(WinePrefixTest, ASlowStartIsWaitedForWhileWineWorks) {
  Prefix(prefix, "good", true);
  std::ofstream(dir / "busy") << "";
  host.HelperStallMs = 1000;
  ASSERT_TRUE(host.LoadPlugin(info)) << host.LoadError();
  EXPECT_EQ(Reg(prefix), "good");
  ASSERT_GE(status.size(), 2u);
  EXPECT_NE(status.front().find("Starting Wine for filter plug-ins"), std::string::npos) << status.front();
  EXPECT_NE(status.front().find("of processor time"), std::string::npos) << status.front();
  EXPECT_EQ(status.back(), "");
}

// A start in which Wine neither answers nor works is given up and says so;
// the prefix was not seen to fail, and stays as it is.
TEST_F(WinePrefixTest, AStartThatDoesNothingIsGivenUpAndThePrefixStays) {
  Prefix(prefix, "good", true);
  std::ofstream(dir / "hang") << "";
  host.HelperStallMs = 1000;
  EXPECT_FALSE(host.LoadPlugin(info));
  EXPECT_NE(host.LoadError().find("then none for"), std::string::npos) << host.LoadError();
  EXPECT_EQ(host.HelperPid(), 0);
  EXPECT_EQ(Reg(prefix), "good");
  EXPECT_FALSE(Exists(Beside(".broken")));
}

// The user can stop a start: no message, the prefix stays.
TEST_F(WinePrefixTest, AStartCanBeCancelled) {
  Prefix(prefix, "good", true);
  std::ofstream(dir / "hang") << "";
  host.HelperStallMs = 60000;
  host.OnTestAbort = [this](lf::TPSFilterHost&, bool& abort) { abort = !status.empty(); };
  EXPECT_FALSE(host.LoadPlugin(info));
  EXPECT_TRUE(host.StartCancelled());
  EXPECT_EQ(host.LoadError(), "");
  EXPECT_EQ(host.HelperPid(), 0);
  EXPECT_EQ(Reg(prefix), "good");
  EXPECT_EQ(status.back(), "");
}

// A start cut off while Wine makes a new prefix: the editor killed (here
// another program that starts the helper and is killed as it waits), or
// the start cancelled. Every process of the session goes, Wine's daemons
// too, the wineserver asked to end (it writes the registry) rather than
// killed. A prefix Lumaforge was making counts as not made (it looks whole:
// its registry is there) and the next start makes it anew; a folder of the
// user's that Wine was making a prefix in is never moved.
TEST_F(WinePrefixTest, AStartCutOffEndsItsSessionAndAPrefixOfOursIsMadeAnew) {
  struct TRow {
    const char* name;
    bool killed;  // else cancelled
    bool ours;
  };
  for (const TRow row : {TRow{"the editor killed", true, true}, TRow{"the start cancelled", false, true},
                         TRow{"the start cancelled in a folder of the user's", false, false}}) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir / "share");
    std::filesystem::remove(dir / "daemons-started");
    if (!row.ours) {
      std::filesystem::create_directories(prefix);
      std::ofstream(prefix / "mine.txt") << "a file of the user's";
    }
    std::ofstream(dir / "daemons") << "";
    std::ofstream(dir / "hang") << "";
    if (row.killed) {
      std::string error;
      const pid_t editor = lf::SpawnChild(
          {{LF_TEST_HOST_PARENT, prefix.string(), info.FileName, "wine", LF_TEST_NATIVE_HELPER}, {}, {}}, error);
      ASSERT_GT(editor, 0) << error;
      ASSERT_TRUE(Appears(dir / "daemons-started"));
      kill(editor, SIGKILL);
      waitpid(editor, nullptr, 0);
      EXPECT_TRUE(filterhostcases::NoneLeftOf(prefix.string()));
    } else {
      lf::TPSFilterHost cancelled;
      cancelled.HelperCommand = host.HelperCommand;
      cancelled.WinePrefix = prefix.string();
      cancelled.OnTestAbort = [&](lf::TPSFilterHost&, bool& abort) { abort = Exists(dir / "daemons-started"); };
      EXPECT_FALSE(cancelled.LoadPlugin(info));
      EXPECT_TRUE(cancelled.StartCancelled());
      // Gone while the editor goes on.
      EXPECT_TRUE(filterhostcases::NoneLeftOf(prefix.string()));
    }
    EXPECT_TRUE(Exists(prefix / "registry-saved"));
    EXPECT_EQ(Reg(prefix), "half");

    std::filesystem::remove(dir / "daemons");
    std::filesystem::remove(dir / "hang");
    lf::TPSFilterHost next;
    next.HelperCommand = host.HelperCommand;
    next.WinePrefix = prefix.string();
    ASSERT_TRUE(next.LoadPlugin(info)) << next.LoadError();
    EXPECT_EQ(Reg(prefix), row.ours ? "made" : "half");
    EXPECT_NE(Exists(prefix / "registry-saved"), row.ours);
    EXPECT_NE(Exists(prefix / "mine.txt"), row.ours);
    EXPECT_FALSE(Exists(Beside(".broken")));
  }
}

// The session ends with the host that started it (as the editor ends), at
// once, its wineserver asked to end so that it writes the registry; the
// processes of another prefix are never touched. Where a program of the
// user's runs in the same prefix, the session's wineserver and services
// are its too: the helper goes, the rest is left to Wine.
TEST_F(WinePrefixTest, TheSessionEndsWithItsHostAndOtherProgramsStay) {
  Prefix(prefix, "good", true);
  std::ofstream(dir / "daemons") << "";
  std::string error;
  const pid_t elsewhere = lf::SpawnChild({{"sleep", "300"}, {{"WINEPREFIX", (dir / "other").string()}}, {}}, error);
  ASSERT_GT(elsewhere, 0) << error;
  {
    lf::TPSFilterHost ending;
    ending.HelperCommand = host.HelperCommand;
    ending.WinePrefix = prefix.string();
    ASSERT_TRUE(ending.LoadPlugin(info)) << ending.LoadError();
    EXPECT_GE(filterhostcases::ProcessesOfPrefix(prefix.string()).size(), 3u);
  }
  EXPECT_TRUE(filterhostcases::NoneLeftOf(prefix.string()));
  EXPECT_TRUE(Exists(prefix / "registry-saved"));
  EXPECT_EQ(filterhostcases::ProcessesOfPrefix((dir / "other").string()), std::vector<pid_t>{elsewhere});

  std::filesystem::remove(prefix / "registry-saved");
  const pid_t users = lf::SpawnChild({{"sleep", "300"}, {{"WINEPREFIX", prefix.string()}}, {}}, error);
  ASSERT_GT(users, 0) << error;
  pid_t helper = 0;
  {
    lf::TPSFilterHost shared;
    shared.HelperCommand = host.HelperCommand;
    shared.WinePrefix = prefix.string();
    ASSERT_TRUE(shared.LoadPlugin(info)) << shared.LoadError();
    helper = shared.HelperPid();
  }
  const std::vector<pid_t> left = filterhostcases::ProcessesOfPrefix(prefix.string());
  EXPECT_NE(std::find(left.begin(), left.end(), users), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), helper), left.end());
  EXPECT_GE(left.size(), 3u);  // the user's program, the wineserver and the service
  EXPECT_FALSE(Exists(prefix / "registry-saved"));
  for (const pid_t pid : {elsewhere, users}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace
