// Row access of a 6000 x 4000 ie24RGB buffer in memory and in a temporary
// file: sequential and random GetScanline, reading and writing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "imagemodel/iebitmap.h"

namespace {

// Times full passes over the rows of one buffer, for the eight combinations of storage, row order
// and direction. MakeBuffer decides where the pixels live, RowOrder fixes the sequence of rows
// before the timing, and RowAccess reads or overwrites each row once per pass.
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

std::unique_ptr<TIEBitmap> MakeBuffer(bool inFile) {
  // This is the global threshold, not the bitmap's member of the same name; it is set before the
  // bitmap is created.
  MemoryThreshold = inFile ? 0 : -1;
  auto b = std::make_unique<TIEBitmap>();
  if (!inFile) b->MemoryThreshold = INT64_MAX;
  if (!b->Allocate(kWidth, kHeight, ie24RGB)) return nullptr;
  MemoryThreshold = -1;
  return b;
}

std::vector<int32_t> RowOrder(bool random) {
  std::vector<int32_t> rows(kHeight);
  for (int32_t i = 0; i < kHeight; ++i) rows[size_t(i)] = i;
  // The fixed seed gives the same permutation for each random case, so their timings stay
  // comparable.
  if (random) std::shuffle(rows.begin(), rows.end(), std::mt19937(42));
  return rows;
}

void RowAccess(benchmark::State& state) {
  const bool inFile = state.range(0) != 0;
  const bool random = state.range(1) != 0;
  const bool write = state.range(2) != 0;
  auto b = MakeBuffer(inFile);
  if (!b) {
    state.SkipWithError("allocation failed");
    return;
  }
  b->Access = write ? ieaWrite : ieaRead;
  const auto rows = RowOrder(random);
  const size_t len = size_t(b->RowLen);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int32_t r : rows) {
      auto* p = static_cast<uint8_t*>(b->GetScanline(r));
      if (write)
        std::memset(p, r & 0xFF, len);
      else
        for (size_t i = 0; i + 8 <= len; i += 8) {
          uint64_t v;
          // Copying eight bytes into v avoids a misaligned or wrongly typed load from the row.
          std::memcpy(&v, p + i, 8);
          sum += v;
        }
    }
    // Inside the timed loop, so its cost counts towards each pass.
    b->ReleaseMappedRows();
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * kHeight);
  state.SetLabel(std::string(inFile ? "file" : "memory") + (random ? " random" : " sequential") +
                 (write ? " write" : " read"));
}

}  // namespace

// Wall-clock time also includes waiting for the file, which CPU time would leave out.
BENCHMARK(RowAccess)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
