// The TIFF strip coders on their own: LZW of a 6000 x 4000 RGB photo with
// the horizontal predictor applied (coded a row per call, as the TIFF
// writer feeds it), and T.6 (G4) of an A4 page at 600 dpi (4960 x 7016).
//
// `bench_tiff_strip_coders --write-tiffs DIR` writes the same pictures as
// uncompressed one-strip TIFFs (photo.tif, page.tif) and exits, so that a
// peer can be timed on them:
//   tiffcp -c lzw:2 photo.tif out.tif;  tiffcp -c none lzwphoto.tif out.tif
//   tiffcp -c g4 page.tif out.tif;       tiffcp -c none g4page.tif out.tif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/byteorder.h"
#include "imageio/codecs/tifccitt.h"
#include "imageio/codecs/tifflzw.h"
#include "imagemodel/iestreams.h"

namespace {

constexpr int32_t kPhotoWidth = 6000, kPhotoHeight = 4000;
constexpr int32_t kPageWidth = 4960, kPageHeight = 7016;

// Photo-like RGB: gradients with a little noise.
const std::vector<uint8_t>& Photo() {
  static const std::vector<uint8_t> photo = [] {
    std::vector<uint8_t> p(size_t(kPhotoWidth) * kPhotoHeight * 3);
    uint32_t seed = 12345;
    for (int32_t y = 0; y < kPhotoHeight; ++y)
      for (int32_t x = 0; x < kPhotoWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int n = int(seed >> 29);
        uint8_t* d = p.data() + (size_t(y) * kPhotoWidth + size_t(x)) * 3;
        d[0] = uint8_t((x / 24 + n) & 255);
        d[1] = uint8_t((y / 16 + n) & 255);
        d[2] = uint8_t(((x + y) / 40 + n) & 255);
      }
    return p;
  }();
  return photo;
}

// The photo with TIFF's horizontal predictor applied to each row.
const std::vector<uint8_t>& PredictedPhoto() {
  static const std::vector<uint8_t> rows = [] {
    std::vector<uint8_t> p = Photo();
    const size_t rowLen = size_t(kPhotoWidth) * 3;
    for (int32_t y = 0; y < kPhotoHeight; ++y) {
      uint8_t* r = p.data() + size_t(y) * rowLen;
      for (size_t i = rowLen - 1; i >= 3; --i) r[i] = uint8_t(r[i] - r[i - 3]);
    }
    return p;
  }();
  return rows;
}

// A page of text: lines of glyph-sized black blocks between margins (set
// bit black, as the encoder takes rows).
const std::vector<uint8_t>& Page() {
  static const std::vector<uint8_t> page = [] {
    const size_t rowBytes = (kPageWidth + 7) / 8;
    std::vector<uint8_t> p(rowBytes * kPageHeight, 0);
    uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (int32_t line = 400; line + 60 < kPageHeight - 400; line += 90) {
      for (int32_t x = 350; x < kPageWidth - 400;) {
        const int32_t w = 10 + int32_t(next() % 30), h = 30 + int32_t(next() % 25);
        if (next() % 7 != 0)
          for (int32_t y = line + 55 - h; y < line + 55; ++y)
            for (int32_t i = x; i < x + w; i += 1 + int32_t(next() % 3 == 0))
              p[size_t(y) * rowBytes + size_t(i) / 8] |= uint8_t(0x80 >> (i % 8));
        x += w + 6 + int32_t(next() % 14);
      }
    }
    return p;
  }();
  return page;
}

// Codes the photo into `out`; the coded size.
int64_t CodeLzw(TStream& out) {
  void* ctx = nullptr;
  const auto& rows = PredictedPhoto();
  const int32_t rowLen = kPhotoWidth * 3;
  for (int32_t y = 0; y < kPhotoHeight; ++y) TiffLzwEncode(rows.data() + size_t(y) * rowLen, rowLen, &out, &ctx);
  TiffLzwEncode(nullptr, 0, &out, &ctx);
  return out.Size();
}

std::vector<uint8_t> LzwStrip() {
  TMemoryStream out;
  CodeLzw(out);
  return std::vector<uint8_t>(out.Memory(), out.Memory() + out.GetSize());
}

// Codes the page into `out`; the coded size.
int64_t CodeG4(TStream& out) {
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  std::vector<uint8_t> ref;
  TCcittCarry carry;
  const size_t rowBytes = (kPageWidth + 7) / 8;
  for (int32_t y = 0; y < kPageHeight; ++y)
    CcittEncodeRowG4(Page().data() + size_t(y) * rowBytes, kPageWidth, out, 1, progress, ref, carry);
  CcittEncodeRowG4(nullptr, kPageWidth, out, 1, progress, ref, carry);
  return out.Size();
}

std::vector<uint8_t> G4Strip() {
  TMemoryStream out;
  CodeG4(out);
  return std::vector<uint8_t>(out.Memory(), out.Memory() + out.GetSize());
}

void BM_LzwEncode6000x4000Rgb(benchmark::State& state) {
  PredictedPhoto();
  int64_t bytes = 0;
  for (auto _ : state) {
    TNulStream out;  // the coder's own work, without a growing memory block
    bytes = CodeLzw(out);
  }
  state.counters["strip_MB"] = double(bytes) / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Photo().size()));
}

void BM_LzwDecode6000x4000Rgb(benchmark::State& state) {
  const std::vector<uint8_t> strip = LzwStrip();
  const int32_t rowLen = kPhotoWidth * 3;
  for (auto _ : state) {
    void* ctx = nullptr;
    for (int32_t y = 0; y < kPhotoHeight; ++y)
      benchmark::DoNotOptimize(TiffLzwDecode(strip.data(), int64_t(strip.size()), rowLen, &ctx));
    TiffLzwDecode(nullptr, 0, 0, &ctx);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Photo().size()));
}

void BM_G4EncodeA4Page600dpi(benchmark::State& state) {
  Page();
  int64_t bytes = 0;
  for (auto _ : state) {
    TNulStream out;
    bytes = CodeG4(out);
  }
  state.counters["strip_KB"] = double(bytes) / 1e3;
}

void BM_G4DecodeA4Page600dpi(benchmark::State& state) {
  const std::vector<uint8_t> strip = G4Strip();
  const size_t rowBytes = (kPageWidth + 7) / 8;
  std::vector<uint8_t> row(rowBytes), ref(rowBytes, 0xFF);
  for (auto _ : state) {
    std::fill(ref.begin(), ref.end(), 0xFF);
    int64_t bitPos = 0;
    for (int32_t y = 0; y < kPageHeight; ++y)
      bitPos =
          CcittDecodeRow2D(row.data(), strip.data(), int64_t(strip.size()), false, 1, bitPos, ref.data(), kPageWidth);
    benchmark::DoNotOptimize(bitPos);
  }
}

BENCHMARK(BM_LzwEncode6000x4000Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzwDecode6000x4000Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4EncodeA4Page600dpi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4DecodeA4Page600dpi)->Unit(benchmark::kMillisecond);

// An uncompressed little-endian TIFF of one strip.
void WriteTiff(const std::string& path, int32_t width, int32_t height, int32_t spp, int32_t bits, int32_t photometric,
               const std::vector<uint8_t>& strip) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t bitsAt = 8 + 2 + 10 * 12 + 4, stripAt = bitsAt + 8;
  const Entry e[10] = {{256, 4, 1, uint32_t(width)},
                       {257, 4, 1, uint32_t(height)},
                       {258, 3, uint32_t(spp), spp == 3 ? bitsAt : uint32_t(bits)},
                       {259, 3, 1, 1},
                       {262, 3, 1, uint32_t(photometric)},
                       {273, 4, 1, stripAt},
                       {277, 3, 1, uint32_t(spp)},
                       {278, 4, 1, uint32_t(height)},
                       {279, 4, 1, uint32_t(strip.size())},
                       {284, 3, 1, 1}};
  std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
  for (const Entry& x : e) {
    uint8_t d[12];
    PutLe16(d, x.tag);
    PutLe16(d + 2, x.type);
    PutLe32(d + 4, x.count);
    PutLe32(d + 8, x.value);
    b.insert(b.end(), d, d + 12);
  }
  b.insert(b.end(), {0, 0, 0, 0, uint8_t(bits), 0, uint8_t(bits), 0, uint8_t(bits), 0, 0, 0});
  b.insert(b.end(), strip.begin(), strip.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-tiffs") == 0) {
    const std::string dir = argv[2];
    WriteTiff(dir + "/photo.tif", kPhotoWidth, kPhotoHeight, 3, 8, 2, Photo());
    WriteTiff(dir + "/page.tif", kPageWidth, kPageHeight, 1, 1, 0, Page());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
