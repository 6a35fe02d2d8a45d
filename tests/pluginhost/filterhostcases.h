#pragma once
// The filter-run cases both test programs that drive the host run: one
// against the native helper (fast, every build), one against the Windows
// helper under Wine. These are what only a run under Wine proves about the
// Windows helper: loading real modules and the loader's reasons, abort,
// previews drawn, crash and hang isolated, a new helper after a crash. The
// host's own logic (blocks, masks, result codes, the shared mapping...) is
// the same whichever helper runs, and is tested against the native helper
// alone (filterhost_native_test.cpp). Each program defines MakeHost() (a host
// with its helper command) and PluginFile(module).
//
// The test plug-ins report each call as progress (1000 + selector, 9999),
// so a test can read which selectors were called.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap32.h"
#include "pluginhost/psfilterhost.h"
#include "tests/support/testsupport.h"

std::unique_ptr<lf::TPSFilterHost> MakeHost();
std::string PluginFile(const std::string& module);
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

// The processes whose environment holds WINEPREFIX=prefix (a test's own
// prefix alone), as the Wine test scripts find them (scripts/wine-env.sh).
inline std::vector<pid_t> ProcessesOfPrefix(const std::string& prefix) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string item; std::getline(in, item, '\0');)
      if (item == "WINEPREFIX=" + prefix) found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

// Waits until no process of the prefix is left, up to `seconds` (the end
// is seen as it comes; the bound is only for a session that would never
// end).
inline bool NoneLeftOf(const std::string& prefix, int seconds = 30) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < end; usleep(10000))
    if (ProcessesOfPrefix(prefix).empty()) return true;
  return ProcessesOfPrefix(prefix).empty();
}

class FilterHostTest : public ::testing::Test {
 protected:
  // One host (and so one helper) for the whole program: starting Wine is slow.
  static void SetUpTestSuite() {
    if (host_) return;
    host_ = MakeHost();
    skipReason_ = WhyTheHelperCannotRunHere(*host_);
  }
  void SetUp() override {
    if (!skipReason_.empty()) LFTEST_WITHOUT_WINE(skipReason_);
    host_->OnProgress = [this](TPSFilterHost&, int32_t done, int32_t total) {
      if (total == 9999)
        selectors.push_back(done - 1000);
      else
        progress.push_back({done, total});
    };
    host_->OnTestAbort = nullptr;
    host_->OnColorServices = nullptr;
    host_->OnPluginDialog = nullptr;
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

TEST_F(FilterHostTest, AbortPollCancelsTheRun) {
  Load("AbortPoll");
  int polls = 0;
  host().OnTestAbort = [&](TPSFilterHost&, bool& abort) { abort = ++polls > 3; };
  EXPECT_FALSE(host().Execute());
  EXPECT_TRUE(bitmap.SamePixels(source));
  EXPECT_EQ(selectors.back(), 5);    // finish was called
  EXPECT_NE(host().HelperPid(), 0);  // the plug-in stopped by itself
}

// The preview of a dialog: the plug-in draws a part of its own pixel map
// with a 32-bit source rectangle onto a surface of its own, and paints the
// picture with the first pixel drawn (map pixel 1, 1: red 41, green 81).
TEST_F(FilterHostTest, DisplayPixelsDrawsThePluginsPreview) {
  Load("Preview");
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(0, 0), Color32(41, 81, 200, 0x80));
}

// A plug-in's dialog is seen whenever it opens, in the parameters call or
// in the filter call itself (after the parameters call returned, as some
// modules do): the host says when it opens and when it is gone, and the
// helper keeps it in front of the editor (the plug-in waits for that, and
// fails without it). The dialog gets no parent window: the editor's window
// handle (a Linux window's) names nothing under Wine, and a window made
// with it as parent would not open.
TEST_F(FilterHostTest, ADialogIsSeenAndKeptInFrontWheneverItOpens) {
  host().SetParentWindow(0x3A00007);
  std::vector<bool> dialog;
  host().OnPluginDialog = [&](TPSFilterHost&, bool open) { dialog.push_back(open); };
  for (const char* entry : {"Dialog", "DialogInFilter"}) {
    SCOPED_TRACE(entry);
    dialog.clear();
    selectors.clear();
    bitmap.Assign(source);
    Load(entry, "testdialog");
    EXPECT_TRUE(host().Execute());
    EXPECT_EQ(selectors, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(dialog, (std::vector<bool>{true, false}));
    EXPECT_EQ(*bitmap.PixelPtr(2, 2), Inverted(*source.PixelPtr(2, 2)));
  }
  host().SetParentWindow(0);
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
  Load("Invert");  // a new helper
  EXPECT_TRUE(host().Execute());
  EXPECT_EQ(*bitmap.PixelPtr(1, 1), Inverted(*source.PixelPtr(1, 1)));
}

// The repeat runs a plug-in on its own parameters: not on those of a
// plug-in whose dialog was cancelled since (CancelInParameters leaves a
// block of Params' shape with 0x11 where Params keeps 0x5A), and not on
// none in a new helper. A plug-in with nothing kept asks again.
TEST_F(FilterHostEndTest, ARepeatRunsThePluginOnItsOwnParametersAlsoInANewHelper) {
  Load("Params");
  ASSERT_TRUE(host().Execute());
  EXPECT_EQ(RedComponent(*bitmap.PixelPtr(4, 4)), 0x5A);
  Load("CancelInParameters");
  EXPECT_FALSE(host().Execute());
  auto repeat = [&](const std::string& entry) {
    selectors.clear();
    bitmap.Assign(source);
    Load(entry);
    host().ExecuteLastFilter = true;
    const bool ran = host().Execute();
    host().ExecuteLastFilter = false;
    return ran;
  };
  ASSERT_TRUE(repeat("Params"));
  EXPECT_EQ(selectors, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(RedComponent(*bitmap.PixelPtr(4, 4)), 0x5A);
  // The cancelled plug-in has nothing kept: it asks (and cancels) again.
  EXPECT_FALSE(repeat("CancelInParameters"));
  EXPECT_EQ(selectors, (std::vector<int>{1, 5}));
  // The helper goes (as it does when a plug-in crashes or hangs); the next
  // load starts a new one, where the kept parameters still work.
  const int pid = host().HelperPid();
  ASSERT_NE(pid, 0);
  kill(pid, SIGKILL);
  ASSERT_TRUE(repeat("Params"));
  EXPECT_NE(host().HelperPid(), pid);
  EXPECT_EQ(selectors, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(RedComponent(*bitmap.PixelPtr(4, 4)), 0x5A);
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

// Puts /dev/null in place of this process's end of the helper's standard
// input (found as the pipe the helper reads), as if the editor were killed:
// the helper sees its input close without a quit. False when it is not found.
inline bool CloseOurEndOfHelperInput(int helperPid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path theirs = fs::read_symlink("/proc/" + std::to_string(helperPid) + "/fd/0", ec);
  if (ec || theirs.string().rfind("pipe:", 0) != 0) return false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) != theirs || ec) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool put = null >= 0 && dup2(null, fd) == fd;
    if (null >= 0) close(null);
    return put;
  }
  return false;
}

// With the editor gone, the helper ends by itself, whatever the plug-in
// does (this one never returns from its call and never looks for a
// cancel), so that no helper or Wine program outlives the editor. The run
// ends by the helper's exit; a cancel is asked only if it has not after a
// minute, and then the test fails.
TEST_F(FilterHostEndTest, TheHelperEndsWhenTheEditorIsGoneWhateverThePluginDoes) {
  Load("Hang");
  const int pid = host().HelperPid();
  ASSERT_NE(pid, 0);
  bool closed = false, cancelAsked = false;
  std::chrono::steady_clock::time_point closedAt;
  // Once the plug-in is in the call it never returns from (Continue).
  host().OnProgress = [&](TPSFilterHost&, int32_t done, int32_t total) {
    if (closed || total != 9999 || done != 1000 + 4) return;
    closed = CloseOurEndOfHelperInput(pid);
    closedAt = std::chrono::steady_clock::now();
  };
  host().OnTestAbort = [&](TPSFilterHost&, bool& abort) {
    abort = closed && std::chrono::steady_clock::now() - closedAt > std::chrono::minutes(1);
    cancelAsked = cancelAsked || abort;
  };
  host().CancelGraceMs = 500;
  try {
    EXPECT_FALSE(host().Execute());
  } catch (const EFilterHostError&) {
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(cancelAsked);
  EXPECT_EQ(host().HelperPid(), 0);
}

}  // namespace filterhostcases
