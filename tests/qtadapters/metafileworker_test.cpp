// Metafiles drawn in the worker (platform/metafileworker.h), as the editor
// draws them: the same pixels as the Qt player in this process gives, in
// one band or several; a drawing that passes the processor limit keeps
// what was drawn with the part-drawn warning naming the limit; Cancel ends
// it at once; and each way the worker can fail becomes the load's reason.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/iotest_util.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "platform/childkeeper.h"
#include "platform/limitedworker.h"
#include "platform/metafileworker.h"
#include "platform/sharedmapping.h"
#include "platform/workerprotocol.h"
#include "qtadapters/qtmetafile.h"
#include "support/metafilebuilder.h"
#include "qtapp.h"
#include "support/testsupport.h"
#include "support/workertest.h"

namespace {

namespace fs = std::filesystem;
using iotest::Rgba;
using mftest::Bytes;
using mftest::Put16;
using mftest::WmfBuilder;
using Clock = std::chrono::steady_clock;

// A WMF of a placeable header: a rectangle, an ellipse, a polyline and a
// line of text.
Bytes WindowsDrawing() {
  WmfBuilder wmf;
  wmf.Rec(0x020B, {0, 0})
      .Rec(0x020C, {300, 400})
      .Rec(0x02FC, {0, 0x00FF, 0x0080, 0})  // CREATEBRUSHINDIRECT solid
      .Rec(0x02FA, {0, 4, 0, 0x0000, 0})    // CREATEPENINDIRECT solid, 4 wide, black
      .Rec(0x012D, {0})
      .Rec(0x012D, {1})
      .Rec(0x041B, {250, 350, 40, 30})                         // RECTANGLE
      .Rec(0x0418, {200, 300, 100, 60})                        // ELLIPSE
      .Rec(0x0325, {4, 10, 290, 120, 10, 250, 290, 390, 10});  // POLYLINE
  Bytes text;
  const std::string words = "Windows metafile";
  Put16(text, uint32_t(words.size()));
  text.insert(text.end(), words.begin(), words.end());
  if (text.size() % 2) text.push_back(0);
  Put16(text, 150);
  Put16(text, 40);
  wmf.Raw(0x0521, text);  // TEXTOUT
  return wmf.Finish(true, 400, 300);
}

// The threads of process `pid`.
int Threads(pid_t pid) {
  const auto tasks = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task");
  return int(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// The metafile of `file`, and a memory file for the whole of it as the
// band it is drawn into.
void LoadWithBand(const Bytes& file, TMetafile& graphic, lf::TSharedMapping& band) {
  TIEMemStream stream(file.data(), int64_t(file.size()));
  ASSERT_TRUE(graphic.LoadFromStream(stream));
  std::string error;
  ASSERT_TRUE(band.CreateUnnamed(uint64_t(graphic.Width) * 4 * uint64_t(graphic.Height), error)) << error;
}

// The worker's opening of `graphic`, to be drawn into `band`.
lf::TWorkerRequest OpenRequest(const TMetafile& graphic, const lf::TSharedMapping& band) {
  lf::TWorkerRequest request;
  request.Job = lf::workerproto::kMetafileOpen;
  Encode(request.Payload, MetafileOpenRequest(graphic, band.Size()));
  request.Fds = {graphic.RecordsFd(), band.Fd()};
  return request;
}

// The drawing of the whole of the graphic opened, into its band.
lf::TWorkerRequest DrawRequest(const TMetafile& graphic) {
  lf::TWorkerRequest request;
  request.Job = lf::workerproto::kMetafileDraw;
  Encode(request.Payload, TMetafileDrawRequest{0, graphic.Height, int64_t(graphic.Width) * 4});
  return request;
}

class MetafileWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lf::DefaultWorkerProgram().empty()) GTEST_SKIP() << "no worker was built";
    TestQtApp();
    BuildFileFormatRegistry();
    InstallWorkerMetafilePlayer();
  }
  void TearDown() override { InstallQtMetafilePlayer(); }
  // Opens the bytes as a file of that extension.
  void Open(TViruzIvIO& io, const Bytes& file, const std::string& ext) {
    const auto path = dir_ / ("picture." + ext);
    iotest::WriteFileBytes(path, file);
    io.LoadFromFile(path.string());
  }
  // A call of the session that its worker answers.
  static void ExpectEcho(lf::TWorkerSession& session) { ASSERT_TRUE(lftest::EchoInWorker(session)); }
  lftest::ScratchDir dir_;
};

// One after another on one thread, as a loading thread draws them: each
// picture's band is the memory this thread keeps from the one before (made
// anew only when it is too small), which the worker draws into.
TEST_F(MetafileWorker, DrawsTheSamePixelsAsThePlayerInThisProcess) {
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
  };
  const Case cases[] = {
      {"a drawing of one band", mftest::RealShapedDrawing(1200, 900, 60, 40, 500, 12, 11), "emf"},
      {"a drawing of three bands", mftest::RealShapedDrawing(3000, 2400, 100, 60, 800, 30, 13), "emf"},
      {"a Windows metafile", WindowsDrawing(), "wmf"},
      {"huge letters, damaged", iotest::ReadFileBytes(lftest::FixturePath("bounds/emf-huge-letters.emf")), "emf"},
      // The band this thread keeps from picture to picture, made for the
      // larger drawing, with rows of another length.
      {"the drawing of one band again", mftest::RealShapedDrawing(1200, 900, 60, 40, 500, 12, 11), "emf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TViruzIvIO here, there;
    InstallQtMetafilePlayer();
    Open(here, c.file, c.ext);
    InstallWorkerMetafilePlayer();
    Open(there, c.file, c.ext);
    EXPECT_EQ(there.Aborting, here.Aborting);
    EXPECT_EQ(there.AbortReason.Kind(), here.AbortReason.Kind());
    EXPECT_EQ(there.AbortReason.Text(), here.AbortReason.Text());
    const Rgba a = iotest::FromBitmap(*here.WorkBitmap), b = iotest::FromBitmap(*there.WorkBitmap);
    ASSERT_GT(a.width, 0);
    EXPECT_EQ(b.width, a.width);
    EXPECT_EQ(b.height, a.height);
    EXPECT_TRUE(b.hasAlpha);
    EXPECT_EQ(iotest::CountDifferent(a, b), 0);
  }
}

// A band that lives in a memory file is drawn by the worker in place; a
// band elsewhere is drawn in the worker's own memory and copied. Both give
// the same pixels, band after band.
TEST_F(MetafileWorker, ABandInAMemoryFileIsDrawnInPlace) {
  const Bytes file = mftest::RealShapedDrawing(1200, 900, 60, 40, 500, 12, 11);
  TMetafile graphic;
  TIEMemStream stream(file.data(), int64_t(file.size()));
  ASSERT_TRUE(graphic.LoadFromStream(stream));
  const int32_t rows = graphic.Height / 2;
  ASSERT_GT(rows, 0);
  const int64_t stride = int64_t(graphic.Width) * 4;
  const size_t bytes = size_t(stride * rows);
  lf::TSharedMapping shared;
  std::string error;
  ASSERT_TRUE(shared.CreateUnnamed(bytes, error)) << error;
  std::vector<uint8_t> plain(bytes), elsewhere(bytes);
  TMetafileDrawControl inPlace, copied, notAtTheFile;
  inPlace.BandFd = notAtTheFile.BandFd = shared.Fd();
  inPlace.BandMemory = notAtTheFile.BandMemory = shared.Base();
  inPlace.BandBytes = notAtTheFile.BandBytes = bytes;
  for (const int32_t top : {0, rows}) {
    SCOPED_TRACE(top);
    std::memset(shared.Base(), 0, bytes);
    std::fill(plain.begin(), plain.end(), 0);
    std::fill(elsewhere.begin(), elsewhere.end(), 0);
    ASSERT_TRUE(DrawMetafileInWorker(graphic, top, rows, shared.Base(), stride, inPlace));
    ASSERT_TRUE(DrawMetafileInWorker(graphic, top, rows, plain.data(), stride, copied));
    // Pixels handed apart from the caller's memory file are not drawn there.
    ASSERT_TRUE(DrawMetafileInWorker(graphic, top, rows, elsewhere.data(), stride, notAtTheFile));
    size_t covered = 0;
    for (size_t i = 3; i < bytes; i += 4) covered += plain[i] != 0;
    EXPECT_GT(covered, 0u);
    EXPECT_EQ(std::memcmp(shared.Base(), plain.data(), bytes), 0);
    EXPECT_EQ(elsewhere, plain);
  }
}

// Qt's painter hands the spans of a pattern fill to the threads of its pool
// and waits for them: a thread started under a call's memory limit may
// fail to start, and the drawing would wait for ever. The worker has them
// all before it is ready: a hatched picture is drawn without a new thread.
TEST_F(MetafileWorker, TheDrawingStartsNoThread) {
  constexpr int32_t kSide = 2000;
  const Bytes file = mftest::EmfBuilder(kSide, kSide)
                         .Rec(39, {1, 2, mftest::Rgb(0, 0, 255), 5})  // CREATEBRUSHINDIRECT 1: hatched, diagonal cross
                         .Rec(37, {1})                                // SELECTOBJECT
                         .Rec(37, {0x80000008})                       // SELECTOBJECT NULL_PEN
                         .Rec(43, {0, 0, uint32_t(kSide), uint32_t(kSide)})
                         .Finish();
  TMetafile graphic;
  lf::TSharedMapping band;
  ASSERT_NO_FATAL_FAILURE(LoadWithBand(file, graphic, band));
  // A worker of its own, and none started beside it.
  lf::TWorkerPool pool(lf::DefaultWorkerProgram(), 0);
  lf::TWorkerSession session(pool);
  ASSERT_EQ(session.Call(OpenRequest(graphic, band)).Outcome, lf::TWorkerOutcome::Done);
  const auto before = Threads(session.Pid());
  ASSERT_EQ(session.Call(DrawRequest(graphic)).Outcome, lf::TWorkerOutcome::Done);
  EXPECT_EQ(Threads(session.Pid()), before);
  size_t covered = 0;
  for (uint64_t i = 3; i < uint64_t(graphic.Width) * 4 * 8; i += 4) covered += band.Base()[i] != 0;
  EXPECT_GT(covered, 0u);  // drawn
}

// A worker started for a call of another job (here the echo) readies
// nothing of Qt's before it answers: an open at once after the editor's
// start waits for no more than its own job needs. The first metafile call
// has Qt, its painter's threads and its fonts readied first, outside any
// call's limits and charged to no load, and the drawing, its text
// included, is the same as this process's.
TEST_F(MetafileWorker, AWorkerStartedForAnotherJobIsReadiedForItsFirstDrawing) {
  const Bytes file = WindowsDrawing();
  TMetafile graphic;
  lf::TSharedMapping band;
  ASSERT_NO_FATAL_FAILURE(LoadWithBand(file, graphic, band));
  lf::TWorkerPool pool(lf::DefaultWorkerProgram(), 0);
  lf::TWorkerSession session(pool);
  ExpectEcho(session);
  EXPECT_EQ(Threads(session.Pid()), 1);
  ASSERT_EQ(session.Call(OpenRequest(graphic, band)).Outcome, lf::TWorkerOutcome::Done);
  EXPECT_GT(Threads(session.Pid()), 1);
  // What the open mapped of the records' memory file (this thread's, which
  // earlier pictures may have made larger), and no more than a megabyte
  // besides.
  struct stat records {};
  ASSERT_EQ(fstat(graphic.RecordsFd(), &records), 0);
  EXPECT_LT(session.ResidentGrowth(), records.st_size + (1 << 20));
  ASSERT_EQ(session.Call(DrawRequest(graphic)).Outcome, lf::TWorkerOutcome::Done);
  const int64_t stride = int64_t(graphic.Width) * 4;
  std::vector<uint8_t> here(size_t(stride) * size_t(graphic.Height));
  ASSERT_TRUE(DrawMetafileWithQt(graphic, 0, graphic.Height, here.data(), stride));
  EXPECT_EQ(std::memcmp(band.Base(), here.data(), here.size()), 0);
}

// A drawing of 3000 x 3000 whose records take the worker tens of seconds:
// 50,000 times the whole picture filled green and outlined in blue, three
// pixels wide.
fs::path SlowDrawing(const fs::path& dir) {
  mftest::EmfBuilder emf(3000, 3000);
  emf.Rec(38, {1, 0, 3, 0, mftest::Rgb(0, 0, 255)}).Rec(37, {1});   // CREATEPEN, SELECTOBJECT
  emf.Rec(39, {2, 0, mftest::Rgb(0, 0xC0, 0), 0}).Rec(37, {2});     // CREATEBRUSHINDIRECT, SELECTOBJECT
  for (int i = 0; i < 50000; ++i) emf.Rec(43, {0, 0, 3000, 3000});  // RECTANGLE
  const fs::path path = dir / "slow.emf";
  iotest::WriteFileBytes(path, emf.Finish());
  return path;
}

// A slow drawing: the first band's fill is drawn first; at the processor
// limit the worker is ended, what it drew stays, the bands after it show
// the background, and the load says why. The limit is the load's: a
// second picture drawn within the same load (a load inside a load) finds
// no time left, draws nothing and says so.
TEST_F(MetafileWorker, TheProcessorLimitKeepsWhatWasDrawnAndSaysSo) {
  const fs::path slow = SlowDrawing(dir_.path());
  TIEResourceLimits limits = DefaultResourceLimits;
  limits.MaxProcessorSeconds = 3;
  const auto budget = std::make_shared<TIEResourceBudget>(limits);
  const TIEResourceScope load(budget);
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first picture" : "the second picture");
    TViruzIvIO io;
    io.Params->MaxLoadProcessorSeconds = 3;
    io.SetBackground(0xFFFFFF);
    const auto begin = Clock::now();
    io.LoadFromFile(slow.string());
    RecordProperty(first ? "seconds" : "seconds_second",
                   std::to_string(std::chrono::duration<double>(Clock::now() - begin).count()));
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.AbortReason.Kind(), iearTooLarge);
    EXPECT_EQ(DescribePartReason(io.AbortReason),
              "it takes more than the limit of 3 seconds of processor time for one picture to draw, and the rest "
              "was left out; MaxProcessorSeconds in the [Limits] section of the settings raises it");
    ASSERT_EQ(io.WorkBitmap->Width, 3000);
    ASSERT_EQ(io.WorkBitmap->Height, 3000);
    // The first band holds the fill (and the outline over it at its
    // edges).
    const TRGB drawn = io.WorkBitmap->GetPixelAsRGB(1500, 10);
    if (first)
      EXPECT_TRUE(drawn == (TRGB{0, 0xC0, 0}) || drawn == (TRGB{0, 0, 0xFF}))
          << int(drawn.r) << "," << int(drawn.g) << "," << int(drawn.b);
    else
      EXPECT_EQ(drawn, (TRGB{255, 255, 255}));
    EXPECT_EQ(io.WorkBitmap->GetPixelAsRGB(1500, 2999), (TRGB{255, 255, 255}));
    EXPECT_EQ(io.WorkBitmap->GetAlphaPixel(1500, 10), first ? 255 : 0);
    EXPECT_EQ(io.WorkBitmap->GetAlphaPixel(1500, 2999), 0);
    // Stopped at the limit, give or take a look at the worker.
    EXPECT_GT(budget->ProcessorSecondsSpent(), 2.9);
    EXPECT_LT(budget->ProcessorSecondsSpent(), 4.0);
  }
}

// Cancel ends the worker whatever Qt's painter is doing.
TEST_F(MetafileWorker, CancelEndsTheDrawingAtOnce) {
  const fs::path slow = SlowDrawing(dir_.path());
  TViruzIvIO io;
  const auto begin = Clock::now();
  Clock::time_point cancelled{};
  io.OnProgress = [&](void*, int32_t) {
    if (cancelled == Clock::time_point{} && Clock::now() - begin > std::chrono::milliseconds(300)) {
      cancelled = Clock::now();
      io.Aborting = true;
    }
  };
  io.LoadFromFile(slow.string());
  ASSERT_NE(cancelled, Clock::time_point{});
  const double late = std::chrono::duration<double>(Clock::now() - cancelled).count();
  RecordProperty("cancel_seconds", std::to_string(late));
  EXPECT_LT(late, 1.0);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.AbortReason.Kind(), iearCancelled);
}

// A Cancel raised outside the progress handler (by another thread, as a
// caller's own stop flag or the browser's newer selection may be) ends the
// load as cancelled too, as a video's does: while the records are walked,
// and while the worker draws.
TEST_F(MetafileWorker, ACancelFromAnotherThreadIsTheCancelledReason) {
  const fs::path slow = SlowDrawing(dir_.path());
  for (const int afterLooks : {1, 40}) {
    SCOPED_TRACE(afterLooks);
    TViruzIvIO io;
    std::atomic<int> looks{0};
    std::atomic<bool> done{false};
    io.OnProgress = [&](void*, int32_t) { ++looks; };
    std::thread canceller([&] {
      while (looks < afterLooks && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!done) io.Aborting = true;
    });
    io.LoadFromFile(slow.string());
    done = true;
    canceller.join();
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason.Kind(), iearCancelled) << io.AbortReason.Text();
  }
}

// A cancel as the drawing's worker starts (or as it takes the metafile) is
// the caller's own abort, which it sees, not a failure of the drawing.
TEST_F(MetafileWorker, ACancelAsTheWorkerStartsIsNoFailure) {
  // The worker ready now is held here: the drawing gets the one started
  // in its place, which is starting still. The start the player's
  // install handed to the starting thread is over first, so that it
  // starts none meanwhile.
  lf::WaitForStarter();
  lf::WorkerPool().Warm();
  lf::TWorkerSession held;
  ExpectEcho(held);
  const Bytes file = mftest::EmfRectangle(40, 30);
  TMetafile graphic;
  TIEMemStream stream(file.data(), int64_t(file.size()));
  ASSERT_TRUE(graphic.LoadFromStream(stream));
  const int64_t stride = int64_t(graphic.Width) * 4;
  std::vector<uint8_t> pixels(size_t(stride * graphic.Height));
  TMetafileDrawControl control;
  int asked = 0;
  control.Stop = [&] {
    ++asked;
    return true;
  };
  const bool drawn = DrawMetafileInWorker(graphic, 0, graphic.Height, pixels.data(), stride, control);
  ASSERT_GT(asked, 0);
  EXPECT_TRUE(drawn);
  EXPECT_EQ(control.End, TMetafileDrawEnd::None) << control.EndText;
}

// A band larger than the editor keeps is the memory of one picture: the
// worker back from the drawing maps it no more, nor the records.
TEST_F(MetafileWorker, AnIdleWorkerMapsNoBandOfAPictureGone) {
  const Bytes file = mftest::EmfRectangle(40, 30);
  TMetafile graphic;
  TIEMemStream stream(file.data(), int64_t(file.size()));
  ASSERT_TRUE(graphic.LoadFromStream(stream));
  graphic.Width = 4000;
  graphic.Height = 3000;
  const int64_t stride = int64_t(graphic.Width) * 4;
  const uint64_t bytes = uint64_t(stride) * uint64_t(graphic.Height);
  ASSERT_GT(bytes, kKeptMetafileBandBytes);
  std::string error;
  {
    lf::TSharedMapping band;
    ASSERT_TRUE(band.CreateUnnamed(bytes, error)) << error;
    TMetafileDrawControl control;
    control.BandFd = band.Fd();
    control.BandMemory = band.Base();
    control.BandBytes = int64_t(bytes);
    ASSERT_TRUE(DrawMetafileInWorker(graphic, 0, graphic.Height, band.Base(), stride, control));
  }  // the drawing's worker is back in the pool, and the band gone here
  // The worker back last, at work again.
  lf::TWorkerSession session;
  ExpectEcho(session);
  std::ifstream maps("/proc/" + std::to_string(session.Pid()) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/memfd:") == std::string::npos) continue;
    std::istringstream range(line);
    uint64_t from = 0, to = 0;
    char dash = 0;
    range >> std::hex >> from >> dash >> to;
    EXPECT_LE(to - from, kKeptMetafileBandBytes) << line;
  }
}

// What a player that draws in another process reports when it cannot
// draw, as the load's reason (the worker's own outcomes are shown by its
// tests, LimitedWorker.*).
TEST_F(MetafileWorker, FailuresOfTheDrawingBecomeTheLoadsReason) {
  struct Case {
    TMetafileDrawEnd end;
    const char* text;
    TIEAbortKind kind;
    const char* said;
  };
  static const Case* current = nullptr;
  const auto failing = [](const TMetafile&, int32_t, int32_t, uint8_t*, int64_t, TMetafileDrawControl& control) {
    control.End = current->end;
    control.EndText = current->text;
    return false;
  };
  for (const Case& c :
       {Case{TMetafileDrawEnd::Crashed, "signal 11 (segmentation fault)", iearDamaged,
             "it is damaged (its drawing ended with signal 11 (segmentation fault))"},
        Case{TMetafileDrawEnd::MemoryLimit, "memory ran out in the worker", iearTooLarge,
             "the picture is too large to open (it needs more than the limit of 64 MB for one picture; MaxMemoryMB in "
             "the [Limits] section of the settings raises it)"},
        Case{TMetafileDrawEnd::Failed, "the worker ended (exit code 1)", iearUnsupported,
             "it cannot be drawn: Lumaforge's drawing worker failed (the worker ended (exit code 1))"},
        Case{TMetafileDrawEnd::Unresponsive, "the worker stopped answering", iearUnsupported,
             "it cannot be drawn: its drawing in Lumaforge's worker stopped answering and was ended"}}) {
    SCOPED_TRACE(c.said);
    current = &c;
    MetafileDrawer.store(failing);
    TViruzIvIO io;
    io.Params->MaxLoadMemory = int64_t(64) << 20;
    Open(io, mftest::EmfRectangle(40, 30), "emf");
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason.Kind(), c.kind);
    EXPECT_EQ(DescribeAbortReason(io.AbortReason, false), c.said);
  }
}

}  // namespace
