// Background loads and saves of the IO component on Qt's event loop: what
// the worker reports arrives on the GUI thread, in order, and nothing
// reaches a component or a view that went away. Metafile imports and
// acquisitions go to the worker like loads.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imageio/ioinit.h"
#include "imageio/iotest_util.h"
#include "imageio/viewlink.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"
#include "qtadapters/qtguiqueue.h"
#include "platform/metafileworker.h"
#include "processing/iememview.h"
#include "support/metafilebuilder.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "test_iothreads";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the GUI thread's events until `done` holds (20 s at most).
bool PumpUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Runs the GUI thread's events for a while: whatever was posted arrives.
void PumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
}

// What reached the GUI side, in arrival order; any arrival on another
// thread is noted.
struct Journal {
  std::thread::id gui = std::this_thread::get_id();
  std::vector<std::string> entries;
  std::vector<int32_t> percents;
  int finishes = 0;
  bool offThread = false;
  void Note(const std::string& entry) {
    if (std::this_thread::get_id() != gui) offThread = true;
    entries.push_back(entry);
  }
  void Listen(TViruzIvIO& io) {
    io.OnProgress = [this](void*, int32_t per) {
      Note("progress");
      percents.push_back(per);
    };
    io.OnFinishWork = [this](TViruzIvIO*) {
      Note("finish");
      ++finishes;
    };
  }
};

// An image view as the component sees it; going away, it tells its
// listener, as real views do.
class JournalView : public TIEIOView {
 public:
  explicit JournalView(Journal& journal) : journal_(journal) {}
  ~JournalView() override {
    if (listener_) listener_(true);
  }
  TIEBitmap* GetIEBitmap() override { return &bitmap; }
  int32_t GetDpiX() const override { return dpiX; }
  int32_t GetDpiY() const override { return dpiY; }
  void SetDpiX(int32_t d) override {
    journal_.Note("dpi");
    dpiX = d;
  }
  void SetDpiY(int32_t d) override { dpiY = d; }
  TColor GetBackground() const override { return 0x102030; }
  void Update() override { journal_.Note("update"); }
  void ImageChange() override { journal_.Note("change"); }
  int32_t RegisterBitmapChangeEvent(std::function<void(bool)> e) override {
    listener_ = std::move(e);
    return 1;
  }
  void RemoveBitmapChangeEvent(int32_t) override { listener_ = nullptr; }

  TIEBitmap bitmap;
  int32_t dpiX = 0, dpiY = 0;

 private:
  Journal& journal_;
  std::function<void(bool)> listener_;
};

// A reader registered from outside that holds the worker: it reports 10
// percent, then runs until released or asked to stop (10 s at most), and
// counts how many of it run at once.
struct SlowReader {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<bool> started{false};
};
SlowReader slow;

void ReadSlowly(TStream&, TIEBitmap& bitmap, TIOParamsVals& params, bool preview, TIOProgressRecord& progress) {
  ++slow.calls;
  progress.PerUnit = 10;
  const int now = ++slow.running;
  int most = slow.mostAtOnce;
  while (now > most && !slow.mostAtOnce.compare_exchange_weak(most, now)) {
  }
  slow.started = true;
  progress.ReportRow(1);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!slow.release && !progress.IsAborting() && std::chrono::steady_clock::now() < end) {
    progress.ReportRow(1);
    std::this_thread::sleep_for(1ms);
  }
  if (!progress.IsAborting() && !preview) {
    params.Width = 4;
    params.Height = 4;
    bitmap.Allocate(4, 4, ie24RGB);
    bitmap.Fill(0x405060);
  }
  --slow.running;
}

constexpr TIOFileType kSlowType = 1001;

class IOThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    ViruzIvIOInitialization();
    InstallQtGuiQueue();
    TIEFileFormatInfo info;
    info.FileType = kSlowType;
    info.FullName = "Slow test format";
    info.Extensions = "SLOW";
    info.ReadFunction = &ReadSlowly;
    RegisterFileFormat(info);
  }
  static void TearDownTestSuite() {
    UnregisterFileFormat(kSlowType);
    RemoveQtGuiQueue();
    ViruzIvIOFinalization();
  }
  void SetUp() override {
    slow.release = false;
    slow.calls = 0;
    slow.running = 0;
    slow.mostAtOnce = 0;
    slow.started = false;
    iotest::WriteFileBytes(SlowFile(), iotest::Bytes{1, 2, 3});
  }

  std::string SlowFile() const { return (dir / "held.slow").string(); }

  // Makes the component work on `target` in the background, reporting to
  // the journal.
  void InTheBackground(TViruzIvIO& io) {
    io.SetAttachedIEBitmap(target.get());
    io.AsyncMode = true;
    journal.Listen(io);
  }

  // A 64 x 48 PNG of known pixels at 200 dpi.
  std::string SavedPng() {
    TViruzIvIO w;
    w.SetAttachedIEBitmap(picture.get());
    w.Params->SetDpiX(200);
    w.Params->SetDpiY(200);
    const std::string name = (dir / "picture.png").string();
    w.SaveToFile(name);
    EXPECT_FALSE(w.Aborting);
    return name;
  }

  lftest::ScratchDir dir;
  std::unique_ptr<TIEBitmap> picture = iotest::Gradient(64, 48);
  std::unique_ptr<TIEBitmap> target = std::make_unique<TIEBitmap>();
  Journal journal;
};

TEST_F(IOThreads, LoadReportsOnTheGuiThreadInOrder) {
  const std::string png = SavedPng();
  JournalView view(journal);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&view);
  io.AsyncMode = true;
  journal.Listen(io);

  io.LoadFromFile(png);
  EXPECT_TRUE(journal.entries.empty()) << "the call returns before anything is reported";
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes > 0; }));
  PumpFor(50ms);

  EXPECT_FALSE(journal.offThread);
  EXPECT_EQ(journal.finishes, 1);
  // The percents rise, the last one is 100, then comes the finish; the
  // view learns the resolution and is refreshed before it.
  ASSERT_FALSE(journal.percents.empty());
  EXPECT_TRUE(std::is_sorted(journal.percents.begin(), journal.percents.end()));
  EXPECT_EQ(journal.percents.back(), 100);
  const std::vector<std::string> tail(journal.entries.end() - 5, journal.entries.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"dpi", "update", "change", "progress", "finish"}));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->FileType, ioPNG);
  EXPECT_EQ(view.dpiX, 200);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(view.bitmap), iotest::FromBitmap(*picture)), 0);
}

// A PNG named .jpg: the JPEG reader's failure is not reported; the load
// by content on the same worker is, with its one finish.
TEST_F(IOThreads, AMisnamedPictureFinishesOnceInTheBackground) {
  const std::string misnamed = (dir / "picture.jpg").string();
  fs::copy_file(SavedPng(), misnamed);
  JournalView view(journal);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&view);
  io.AsyncMode = true;
  journal.Listen(io);

  io.LoadFromFile(misnamed);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes > 0; }));
  PumpFor(50ms);
  EXPECT_EQ(journal.finishes, 1);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(int(io.AbortReason.Kind()), int(iearNone));
  EXPECT_EQ(io.Params->FileType, ioPNG);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(view.bitmap), iotest::FromBitmap(*picture)), 0);
}

// A cut-off PNG named .jpg fails both readers: the reason is the content's
// reader's (the file ends early), not the extension's reader's, in place
// as in the background.
TEST_F(IOThreads, AMisnamedFileThatFailsTwiceGivesTheContentReadersReason) {
  iotest::Bytes bytes = iotest::ReadFileBytes(SavedPng());
  bytes.resize(bytes.size() / 2);
  const std::string cut = (dir / "cut.jpg").string();
  iotest::WriteFileBytes(cut, bytes);
  TViruzIvIO direct;
  direct.LoadFromFile(cut);
  ASSERT_TRUE(direct.Aborting);
  const TIEAbortKind inPlace = direct.AbortReason.Kind();
  EXPECT_EQ(int(inPlace), int(iearTruncated));
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "in the background" : "in place");
    TViruzIvIO io;
    io.SetAttachedIEBitmap(target.get());
    io.AsyncMode = async;
    io.LoadFromFile(cut);
    io.WaitThreads(false);
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(int(io.AbortReason.Kind()), int(inPlace));
  }
}

TEST_F(IOThreads, SaveWritesInTheBackground) {
  auto source = iotest::Gradient(64, 48);
  TViruzIvIO io;
  io.SetAttachedIEBitmap(source.get());
  io.AsyncMode = true;
  journal.Listen(io);
  const std::string name = (dir / "saved.png").string();
  TMemoryStream memory;

  io.SaveToFile(name);
  io.SaveToStream(memory, ioPNG);
  EXPECT_EQ(journal.finishes, 0);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 2; }));
  EXPECT_FALSE(journal.offThread);
  EXPECT_FALSE(io.Aborting);

  for (int i = 0; i < 2; ++i) {
    TViruzIvIO back;
    if (i == 0) {
      back.LoadFromFile(name);
    } else {
      memory.SetPosition(0);
      back.LoadFromStream(memory);
    }
    ASSERT_FALSE(back.Aborting);
    EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*back.WorkBitmap), iotest::FromBitmap(*picture)), 0);
  }
}

// A buffer and a stream handed over are read on the worker: they only need
// to last until the finish.
TEST_F(IOThreads, LoadsFromABufferAndAStream) {
  const iotest::Bytes png = iotest::ReadFileBytes(SavedPng());
  TMemoryStream stream;
  stream.Write(png.data(), int64_t(png.size()));
  stream.SetPosition(0);
  TViruzIvIO io;
  InTheBackground(io);
  io.LoadFromBuffer(png.data(), int64_t(png.size()), ioUnknown);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*target), iotest::FromBitmap(*picture)), 0);
  target->Fill(0);
  io.LoadFromStream(stream);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 2; }));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*target), iotest::FromBitmap(*picture)), 0);
  EXPECT_FALSE(journal.offThread);
}

// Bytes no reader recognises are refused on the worker with that reason,
// by name, by content first and from a stream.
TEST_F(IOThreads, ContentNoReaderRecognisesIsRefusedAsSuch) {
  const iotest::Bytes junk(200, 0x5A);
  const std::string name = (dir / "notes.zzz").string();
  iotest::WriteFileBytes(name, junk);
  TIEMemStream stream(junk.data(), int64_t(junk.size()));
  TViruzIvIO io;
  InTheBackground(io);
  const std::function<void()> loads[] = {[&] { io.LoadFromFile(name); }, [&] { io.LoadFromFileAuto(name); },
                                         [&] { io.LoadFromStream(stream); }};
  int finishes = 0;
  for (const auto& load : loads) {
    SCOPED_TRACE(finishes);
    stream.SetPosition(0);
    load();
    ASSERT_TRUE(PumpUntil([&] { return journal.finishes == finishes + 1; }));
    ++finishes;
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.AbortReason.Kind(), iearUnsupported);
    EXPECT_EQ(DescribeAbortReason(io, false), "it is not a picture format Lumaforge reads");
  }
  EXPECT_FALSE(journal.offThread);
}

// The TIFF loader that answers the number of pages answers -1 when it
// hands the load over; the count is in Params once the finish arrives.
TEST_F(IOThreads, TiffLoaderHandsOverAndAnswersMinusOne) {
  TViruzIvIO writer;
  writer.SetAttachedIEBitmap(picture.get());
  const std::string tif = (dir / "a.tif").string();
  writer.SaveToFileTIFF(tif);
  ASSERT_FALSE(writer.Aborting);
  TViruzIvIO io;
  InTheBackground(io);
  EXPECT_EQ(io.LoadFromFileTIFF(tif), -1);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params->TIFF_ImageCount, 1);
  EXPECT_EQ(io.Params->FileName, tif);
  EXPECT_EQ(iotest::CountDifferent(iotest::FromBitmap(*target), iotest::FromBitmap(*picture)), 0);
  EXPECT_FALSE(journal.offThread);
}

// A layered file's layers go into the view on the GUI thread, after the
// worker is done with the picture.
TEST_F(IOThreads, LayersReachTheViewWithTheFinish) {
  TIEMemView layered(iotest::Gradient(20, 10));
  layered.GetLayer(layered.LayersAdd()).Bitmap->Assign(*iotest::Gradient(8, 6));
  TIEViewIOLink layeredLink(layered);
  TViruzIvIO writer;
  writer.SetAttachedViruzIv(&layeredLink);
  const std::string psd = (dir / "layers.psd").string();
  writer.SaveToFile(psd);
  ASSERT_FALSE(writer.Aborting);

  TIEMemView view;
  TIEViewIOLink link(view);
  TViruzIvIO io;
  io.SetAttachedViruzIv(&link);
  io.AsyncMode = true;
  io.Params->PSD_LoadLayers = true;
  int layersAtFinish = 0;
  io.OnFinishWork = [&](TViruzIvIO*) {
    ++journal.finishes;
    layersAtFinish = view.GetLayersCount();
  };
  io.LoadFromFile(psd);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(layersAtFinish, 2);
  EXPECT_EQ(view.GetLayer(1).Bitmap->Width, 8);
}

// Calls made while the worker is busy wait in line: one worker at a time.
TEST_F(IOThreads, CallsRunOneAfterAnother) {
  TViruzIvIO io;
  InTheBackground(io);
  slow.release = true;
  for (int i = 0; i < 3; ++i) io.LoadFromFile(SlowFile());
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 3; }));
  EXPECT_EQ(slow.calls, 3);
  EXPECT_EQ(slow.mostAtOnce, 1);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(target->Width, 4);
}

TEST_F(IOThreads, CancelFromTheProgressHandler) {
  TViruzIvIO io;
  InTheBackground(io);
  io.OnProgress = [&](void*, int32_t per) {
    journal.Note("progress");
    if (per < 100) io.Aborting = true;  // the user pressed Cancel
  };
  io.LoadFromFile(SlowFile());
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes > 0; }));
  EXPECT_FALSE(journal.offThread);
  EXPECT_TRUE(io.Aborting);
  // Said as a cancel, though the handler ran on another thread than the
  // reader that stopped.
  EXPECT_EQ(int(io.AbortReason.Kind()), int(iearCancelled));
  EXPECT_EQ(io.Params->FileType, ioUnknown);
  EXPECT_TRUE(target->IsEmpty());
}

// WaitThreads joins without running the GUI thread's events: the
// finish arrives afterwards. With abort, the running reader stops and a
// call still in line never starts; both finish as failed.
TEST_F(IOThreads, WaitThreads) {
  const std::string png = SavedPng();
  TViruzIvIO io;
  InTheBackground(io);

  io.LoadFromFile(png);
  io.WaitThreads(false);
  EXPECT_EQ(target->Width, 64);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(journal.finishes, 0);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));

  io.LoadFromFile(SlowFile());
  io.LoadFromFile(SlowFile());
  while (!slow.started) std::this_thread::sleep_for(1ms);
  io.WaitThreads(true);
  EXPECT_EQ(slow.calls, 1);
  EXPECT_EQ(slow.running, 0);
  EXPECT_TRUE(io.Aborting);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 3; }));
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(journal.offThread);
}

// What the worker raises is its call's failure, with exactly one finish:
// the file error the wrapper passes on after its own finish, and an
// exception of an overriding operation before any finish.
class RaisingIO : public TViruzIvIO {
 public:
  ~RaisingIO() override { WaitThreads(false); }
  void LoadFromFile(const std::string& fileName) override {
    if (InIOThread() && fileName.ends_with(".raise")) throw std::runtime_error("raised on the worker");
    TViruzIvIO::LoadFromFile(fileName);
  }
};

TEST_F(IOThreads, ExceptionOnTheWorkerFinishesAsFailure) {
  const std::string png = SavedPng();
  for (const std::string& name : {(dir / "missing.png").string(), (dir / "x.raise").string()}) {
    SCOPED_TRACE(name);
    target = std::make_unique<TIEBitmap>();
    journal = Journal{};
    RaisingIO io;
    InTheBackground(io);
    EXPECT_NO_THROW(io.LoadFromFile(name));
    ASSERT_TRUE(PumpUntil([&] { return journal.finishes > 0; }));
    PumpFor(50ms);
    EXPECT_EQ(journal.finishes, 1);
    EXPECT_EQ(journal.percents.back(), 100);
    EXPECT_TRUE(io.Aborting);
    // The worker is still good for the next call.
    io.LoadFromFile(png);
    ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 2; }));
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(target->Width, 64);
  }
}

// The component goes while its worker loads: the destructor waits for the
// worker, and nothing it posted reaches the component or the view.
TEST_F(IOThreads, ComponentDestroyedDuringALoad) {
  JournalView view(journal);
  auto io = std::make_unique<TViruzIvIO>();
  io->SetAttachedViruzIv(&view);
  io->AsyncMode = true;
  journal.Listen(*io);
  io->LoadFromFile(SlowFile());
  while (!slow.started) std::this_thread::sleep_for(1ms);
  std::thread releaser([] {
    std::this_thread::sleep_for(50ms);
    slow.release = true;
  });
  io.reset();
  releaser.join();
  EXPECT_EQ(slow.running, 0);
  PumpFor(100ms);
  EXPECT_TRUE(journal.entries.empty());
}

// The view goes while the worker fills its buffer: the worker is stopped
// before the buffer goes, the component takes a bitmap of its own, and
// the finish arrives as failed; nothing reaches the view that is gone.
TEST_F(IOThreads, ViewDestroyedDuringALoad) {
  Journal viewCalls;
  auto view = std::make_unique<JournalView>(viewCalls);
  TViruzIvIO io;
  io.SetAttachedViruzIv(view.get());
  io.AsyncMode = true;
  journal.Listen(io);
  io.LoadFromFile(SlowFile());
  while (!slow.started) std::this_thread::sleep_for(1ms);
  view.reset();
  EXPECT_EQ(slow.running, 0);
  EXPECT_TRUE(io.OwnsWorkBitmap());
  EXPECT_EQ(io.GetAttachedViruzIv(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));
  EXPECT_TRUE(io.Aborting);
  EXPECT_TRUE(viewCalls.entries.empty());
}

// Where no background run is possible the work is done before the call
// returns: a component on its own bitmap, no GUI queue, and a call the
// worker makes on its own component.
class SavingOnTheWorkerIO : public TViruzIvIO {
 public:
  ~SavingOnTheWorkerIO() override { WaitThreads(false); }
  void LoadFromFile(const std::string& fileName) override {
    TViruzIvIO::LoadFromFile(fileName);
    if (!InIOThread()) return;
    SaveToFile(copyName);
    copyDoneInPlace = fs::exists(copyName);
  }
  std::string copyName;
  bool copyDoneInPlace = false;
};

TEST_F(IOThreads, RunsInPlaceWhereNoBackgroundRunIsPossible) {
  const std::string png = SavedPng();
  {
    TViruzIvIO own;
    own.AsyncMode = true;
    own.LoadFromFile(png);
    EXPECT_EQ(own.WorkBitmap->Width, 64);
  }
  {
    RemoveQtGuiQueue();
    TViruzIvIO io;
    io.SetAttachedIEBitmap(target.get());
    io.AsyncMode = true;
    io.LoadFromFile(png);
    InstallQtGuiQueue();
    EXPECT_EQ(target->Width, 64);
  }
  SavingOnTheWorkerIO io;
  io.copyName = (dir / "copy.bmp").string();
  InTheBackground(io);
  io.LoadFromFile(png);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 2; }));
  io.WaitThreads(false);  // the flag is set after the save's finish
  EXPECT_TRUE(io.copyDoneInPlace);
  EXPECT_FALSE(journal.offThread);
}

// Notes on which thread each call of the overridden operations ran: the
// caller's, then (handed over) the worker's.
class HandingOverIO : public TViruzIvIO {
 public:
  ~HandingOverIO() override { WaitThreads(false); }
  void ImportMetafile(const std::string& fileName, int32_t width, int32_t height, bool withAlpha) override {
    onWorker.push_back(InIOThread());
    TViruzIvIO::ImportMetafile(fileName, width, height, withAlpha);
  }
  bool Acquire(uint8_t source) override {
    onWorker.push_back(InIOThread());
    return TViruzIvIO::Acquire(source);
  }
  // Once the worker is done.
  int CallsOnWorker() {
    WaitThreads(false);
    return int(std::count(onWorker.begin(), onWorker.end(), true));
  }
  std::vector<bool> onWorker;
};

TEST_F(IOThreads, MetafileImportHandsOver) {
  InstallWorkerMetafilePlayer();
  const std::string wmf = (dir / "rectangle.wmf").string();
  iotest::WriteFileBytes(wmf, mftest::WmfRectangle(40, 30, true));
  HandingOverIO io;
  InTheBackground(io);
  io.ImportMetafile(wmf, 60, -1, false);
  EXPECT_EQ(journal.finishes, 0) << "the call returns before the drawing is done";
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));
  EXPECT_FALSE(journal.offThread);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.CallsOnWorker(), 1);
  EXPECT_EQ(target->Width, 60);
  EXPECT_EQ(target->Height, 45);
  EXPECT_EQ(io.Params->FileName, wmf);
}

// The scanner cases: SANE's "test" backend, as in the scanner tests of the
// IO component.
class IOThreadsScan : public IOThreads {
 protected:
  void SetUp() override {
    IOThreads::SetUp();
    setenv("SANE_CONFIG_DIR", LF_TEST_SANE_CONFIG_DIR, 1);
    lftest::HoldSaneTestBackendLoaded();
  }
  // A 40 x 30 mm gray scan at 100 dpi: 157 x 118 pixels.
  static void GrayArea(TViruzIvIO& io) {
    io.TWainParams.Options = {{"hand-scanner", "no"}, {"read-return-value", "Default"},
                              {"ppl-loss", "0"},      {"read-limit", "no"},
                              {"mode", "Gray"},       {"depth", "8"},
                              {"resolution", "100"},  {"br-x", "40"},
                              {"br-y", "30"},         {"test-picture", "Color pattern"}};
  }
};

TEST_F(IOThreadsScan, AcquireHandsOverAndRefusesASecondMeanwhile) {
  HandingOverIO io;
  InTheBackground(io);
  GrayArea(io);
  EXPECT_TRUE(io.Acquire(0));
  // The first one is under way (or waiting for the worker) until its
  // finish: another is refused at once, without a finish of its own.
  EXPECT_FALSE(io.Acquire(0));
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 1; }));
  PumpFor(50ms);
  EXPECT_EQ(journal.finishes, 1);
  EXPECT_FALSE(journal.offThread);
  EXPECT_FALSE(io.Aborting) << io.TWainParams.LastError;
  EXPECT_EQ(io.CallsOnWorker(), 1);
  EXPECT_EQ(target->Width, 157);
  EXPECT_EQ(target->Height, 118);
  // Once it is over, the next one runs.
  EXPECT_TRUE(io.Acquire(0));
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 2; }));
  EXPECT_FALSE(io.Aborting) << io.TWainParams.LastError;
  EXPECT_EQ(io.CallsOnWorker(), 2);
}

// An acquisition still waiting for the worker when an aborting wait drops
// it never ran: it leaves no acquisition behind that would refuse the next.
TEST_F(IOThreadsScan, AcquireDroppedBeforeItRanLeavesNoneUnderWay) {
  HandingOverIO io;
  InTheBackground(io);
  GrayArea(io);
  io.LoadFromFile(SlowFile());
  while (!slow.started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(io.Acquire(0));
  io.WaitThreads(true);
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 2; }));
  EXPECT_EQ(io.CallsOnWorker(), 0);
  EXPECT_TRUE(io.Acquire(0));
  ASSERT_TRUE(PumpUntil([&] { return journal.finishes == 3; }));
  EXPECT_FALSE(io.Aborting) << io.TWainParams.LastError;
  EXPECT_EQ(target->Width, 157);
}

}  // namespace
