// Whole-picture pixel work on 6000 x 4000 buffers in memory: the write-back
// of an edit through an 8-bit selection mask, Assign, CopyRegionTo, Fill
// and the ordered dither to 1 bit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iemask.h"

namespace {

// Times whole-picture operations on buffers that MakePicture allocates and fills before the loop
// starts. A null picture ends the benchmark through SkipWithError before any loop uses it.
// SetBytes then turns the iteration count into a byte rate based on one picture's storage. The
// dither changes its input, so its loop restores that input with the clock stopped.
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

std::unique_ptr<TIEBitmap> MakePicture(TIEPixelFormat pf) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  b->MemoryThreshold = INT64_MAX;
  if (!b->Allocate(kWidth, kHeight, pf)) return nullptr;
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* row = static_cast<uint8_t*>(b->GetScanline(y));
    // Runs over bytes, not pixels, so the same loop fills 24-bit, 8-bit and 1-bit rows. The sum
    // wraps at 256: i = 40, y = 2 gives 286, stored as 30.
    for (int32_t i = 0; i < b->RowLen; ++i) row[i] = uint8_t(i * 7 + y * 3);
  }
  return b;
}

void SetBytes(benchmark::State& state, const TIEBitmap& b) {
  state.SetBytesProcessed(int64_t(state.iterations()) * b.StorageSize());
}

// An 8-bit selection with every value 0..255 over the whole picture.
void MaskWriteBack24(benchmark::State& state) {
  auto src = MakePicture(ie24RGB);
  auto dst = MakePicture(ie24RGB);
  TIEMask mask;
  if (!src || !dst || !mask.AllocateBits(kWidth, kHeight, 8)) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = mask.Scanline(y);
    // Wraps at 256, so each row is the ramp of the row above moved by one: x = 300, y = 10 gives
    // 54.
    for (int32_t x = 0; x < kWidth; ++x) row[x] = uint8_t(x + y);
  }
  // Comes after the writes through the row pointers, which bypass the mask's own methods, and
  // before its first use.
  mask.SyncRect();
  for (auto _ : state) {
    mask.CopyBitmap(*dst, *src, false, false, false);
    benchmark::ClobberMemory();
  }
  SetBytes(state, *dst);
}
BENCHMARK(MaskWriteBack24)->Unit(benchmark::kMillisecond);

void AssignPicture(benchmark::State& state) {
  const auto pf = TIEPixelFormat(state.range(0));
  auto src = MakePicture(pf);
  TIEBitmap dst;
  dst.SetLocation(ieInMemory);
  dst.MemoryThreshold = INT64_MAX;
  if (!src) {
    state.SkipWithError("allocation failed");
    return;
  }
  dst.Assign(*src);  // the target's pages are faulted in once, outside the timing
  for (auto _ : state) {
    dst.Assign(*src);
    benchmark::ClobberMemory();
  }
  SetBytes(state, *src);
}
BENCHMARK(AssignPicture)->Arg(ie24RGB)->Arg(ie8g)->Unit(benchmark::kMillisecond);

// A region of most of the picture, at an offset, into a second picture.
void CopyRegion(benchmark::State& state) {
  const auto pf = TIEPixelFormat(state.range(0));
  auto src = MakePicture(pf);
  auto dst = MakePicture(pf == ie1g ? ie1g : pf);
  if (!src || !dst) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) {
    // The region is 5980 x 3990. Even with the larger offsets, 13 and 7, it ends at 5993 and 3997,
    // inside both pictures.
    src->CopyRegionTo(*dst, 13, 7, 5, 3, kWidth - 20, kHeight - 10);
    benchmark::ClobberMemory();
  }
  SetBytes(state, *dst);
}
BENCHMARK(CopyRegion)->Arg(ie24RGB)->Arg(ie1g)->Unit(benchmark::kMillisecond);

void FillPicture(benchmark::State& state) {
  auto b = MakePicture(ie24RGB);
  if (!b) {
    state.SkipWithError("allocation failed");
    return;
  }
  for (auto _ : state) {
    // The three colour bytes differ, so repeating one byte value cannot fill a row.
    b->Fill(0x336699);
    benchmark::ClobberMemory();
  }
  SetBytes(state, *b);
}
BENCHMARK(FillPicture)->Unit(benchmark::kMillisecond);

void OrderedDither(benchmark::State& state) {
  auto src = MakePicture(ie24RGB);
  TIOProgressRecord progress;
  if (!src) {
    state.SkipWithError("allocation failed");
    return;
  }
  TIEBitmap work;
  work.SetLocation(ieInMemory);
  work.MemoryThreshold = INT64_MAX;
  for (auto _ : state) {
    state.PauseTiming();
    // The conversion works in place: without this copy, runs after the first would start from a
    // 1-bit picture.
    work.Assign(*src);
    state.ResumeTiming();
    ConvertToBWOrdered(work, progress);
  }
  // Counts the 24-bit source, because work holds the smaller 1-bit result by now.
  SetBytes(state, *src);
}
BENCHMARK(OrderedDither)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
