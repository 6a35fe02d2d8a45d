// The tone dialogs' preview as a person meets it: the time from releasing
// a curve point (Curves) or the temperature slider (Color Temperature) to
// the previewed 6000 x 4000 picture repainted in a maximized document
// window; each release restores the untouched picture from the dialog's
// undo entry and applies the new values. Goal: under 100 ms per release.
// Also the two parts alone: the restore from the undo entry, and the
// curves' tone tables over the whole picture. Runs on Qt's offscreen
// platform.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QMdiSubWindow>
#include <QSlider>

#include "app/childform.h"
#include "app/dialogs/tonedialogs.h"
#include "app/dialogs/tonewidgets.h"
#include "app/imageview.h"
#include "app/mainform.h"
#include "app_editor.h"
#include "bench_pictures.h"
#include "platform/rowbands.h"
#include "processing/ieproc.h"
#include "processing/ietonecurves.h"

namespace {

// A maximized document holding the benchmark picture.
struct ToneScene {
  std::unique_ptr<TMainForm> form = appbench::NewEditor();
  TChildForm* child = nullptr;
  ToneScene() {
    form->resize(1920, 1080);
    child = form->File().New1Click();
    child->SubWindow()->showMaximized();
    child->View()->GetIEBitmap()->Assign(*benchpictures::Picture(2));
    child->View()->Proc().ClearUndoList();
    child->View()->Update();
    QApplication::processEvents();
  }
  ~ToneScene() { child->Discard(); }
  void Repaint() {
    child->View()->viewport()->repaint();
    QApplication::processEvents();
  }
};

const TCurveDoublePointsarray kBends[2] = {{{0, 0}, {70, 40}, {180, 215}, {255, 255}},
                                           {{0, 10}, {128, 150}, {255, 240}}};

void BM_CurvesPreviewPerRelease(benchmark::State& state) {
  ToneScene scene;
  scene.form->Adjust().Curves1Click();
  auto* dialog = static_cast<TCurvesForm*>(scene.child->PreviewDialog());
  dialog->PreviewBox()->click();
  int i = 0;
  for (auto _ : state) {
    dialog->CurveEditor()->SetCurve(ccMaster, kBends[i++ & 1]);
    scene.Repaint();
  }
  dialog->Cancel();
}

void BM_ColorTemperaturePreviewPerRelease(benchmark::State& state) {
  ToneScene scene;
  scene.form->Adjust().ColorTemperature1Click();
  TAdjustDialog* dialog = scene.child->PreviewDialog();
  QSlider* slider = dialog->Slider(0);
  int i = 0;
  for (auto _ : state) {
    slider->setSliderDown(true);
    slider->setValue(i++ & 1 ? 3200 : 6800);
    slider->setSliderDown(false);
    scene.Repaint();
  }
  dialog->Cancel();
}

// A slider release in each slider dialog on a 1280 x 960 photo in a
// maximized window (shown at 100 %), to the repainted view and the events
// that follow it. Goal: under 100 ms per release. threads:1 runs the
// operation's rows on one thread (as before they were banded), threads:0
// on the usable processors.
void BM_SmallPhotoPreviewPerRelease(benchmark::State& state) {
  lf::SetRowBandThreads(int32_t(state.range(1)));
  ToneScene scene;
  TIEBitmap* picture = scene.child->View()->GetIEBitmap();
  auto small = benchpictures::InMemory(1280, 960);
  for (int32_t y = 0; y < 960; ++y) std::memcpy(small->GetScanline(y), picture->GetScanline(y), 1280 * 3);
  picture->Assign(*small);
  scene.child->View()->Update();
  QApplication::processEvents();
  using Open = void (TAdjustCommands::*)();
  static const Open kDialogs[] = {&TAdjustCommands::BrightContrast1Click, &TAdjustCommands::ColorTemperature1Click,
                                  &TAdjustCommands::HueSaturation1Click, &TAdjustCommands::ShadowsHighlights1Click};
  (scene.form->Adjust().*kDialogs[state.range(0)])();
  TAdjustDialog* dialog = scene.child->PreviewDialog();
  QSlider* slider = dialog->Slider(0);
  const int low = slider->minimum() + (slider->maximum() - slider->minimum()) / 4;
  const int high = slider->maximum() - (slider->maximum() - slider->minimum()) / 4;
  int i = 0;
  for (auto _ : state) {
    slider->setSliderDown(true);
    slider->setValue(i++ & 1 ? low : high);
    slider->setSliderDown(false);
    scene.Repaint();
  }
  dialog->Cancel();
  lf::SetRowBandThreads(0);
}

// The restore every preview starts with.
void BM_RestoreFromUndoEntry(benchmark::State& state) {
  ToneScene scene;
  TViruzIvProc& proc = scene.child->View()->Proc();
  if (!proc.SaveUndoNamed("Curves", ieuImage)) state.SkipWithError("no undo room");
  for (auto _ : state) proc.Undo(false);
}

// Edit > Undo and Edit > Redo of Image > Negative on a 6000 x 4000 JPEG
// opened as a person opens it, each to the repainted view; the other step
// runs untimed in between. Goal: 0.3 s each. With `filtered`, each step
// runs on to the zoom filter's frame (the view's zero timer after the
// first paint, which resamples the picture at fit) and its paint; its
// argument threads:1 resamples on one thread, threads:0 on the usable
// processors.
void UndoRedoScene(benchmark::State& state, bool timeUndo, bool filtered = false) {
  if (filtered) lf::SetRowBandThreads(int32_t(state.range(0)));
  auto form = appbench::NewEditor();
  form->resize(1920, 1080);
  form->File().OpenImageFile(QString::fromStdString(appbench::JpegFile()));
  form->ActiveChild()->SubWindow()->showMaximized();
  form->Image().Negative1Click();
  QApplication::processEvents();
  TIEBitmap* picture = form->ActiveView()->GetIEBitmap();
  if (!form->ActiveView()->Proc().CanUndo() || picture->Width != 6000) state.SkipWithError("no undo entry");
  state.counters["MB"] = double(picture->Height) * picture->RowLen / 1e6;
  const auto step = [&](bool undo) {
    if (undo)
      form->Edit().Undo1Click();
    else
      form->Edit().Redo1Click();
    form->ActiveView()->viewport()->repaint();
    QApplication::processEvents();
    if (filtered) {
      // The filter's timer has fired in the events above; its frame
      // reaches the window with this paint.
      QApplication::processEvents();
      form->ActiveView()->viewport()->repaint();
    }
  };
  for (auto _ : state) {
    if (!timeUndo) {
      state.PauseTiming();
      step(true);
      state.ResumeTiming();
      step(false);
    } else {
      step(true);
      state.PauseTiming();
      step(false);
      state.ResumeTiming();
    }
  }
  form->ActiveChild()->Discard();
  lf::SetRowBandThreads(0);
}
void BM_UndoInTheEditor(benchmark::State& state) { UndoRedoScene(state, true); }
void BM_RedoInTheEditor(benchmark::State& state) { UndoRedoScene(state, false); }
void BM_UndoToFilteredFrame(benchmark::State& state) { UndoRedoScene(state, true, true); }
void BM_RedoToFilteredFrame(benchmark::State& state) { UndoRedoScene(state, false, true); }

// The curves' tables over the whole picture, without a selection.
void BM_CurvesOverThePicture(benchmark::State& state) {
  auto picture = benchpictures::Picture(2);
  const TToneTables tables = TToneTables::FromCurves({kBends[0], kBends[1], kBends[0], kBends[1]});
  for (auto _ : state) ApplyCurvesToIEBitmap(tables, *picture);
}

}  // namespace

BENCHMARK(BM_CurvesPreviewPerRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ColorTemperaturePreviewPerRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SmallPhotoPreviewPerRelease)
    ->ArgNames({"dialog", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {0}})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RestoreFromUndoEntry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UndoInTheEditor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedoInTheEditor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UndoToFilteredFrame)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedoToFilteredFrame)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurvesOverThePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return appbench::RunBenchmarks(argc, argv); }
