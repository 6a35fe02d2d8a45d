// GIF decoding through the IO component: frame 299 of a 300-frame 500 x 500
// animation composed on its screen (every frame decoded and drawn, with
// transparency and disposals), and one 4000 x 3000 frame.
//
// `bench_imageio_gif --make DIR` writes the two files (anim.gif, big.gif)
// for timing peers on the same data; `bench_imageio_gif --load FILE INDEX`
// loads frame INDEX of FILE through the component and exits.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/codecs/gif/giflzw.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iestreams.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Le16(Bytes& b, int32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// A GIF with a 256-colour global table and `frames` frames of w x h
// textured indices; every fourth frame covers a smaller rectangle with a
// transparent colour, the others alternate disposals 1 and 2.
Bytes MakeGif(int32_t w, int32_t h, int32_t frames) {
  Bytes b{'G', 'I', 'F', '8', '9', 'a'};
  Le16(b, w);
  Le16(b, h);
  b.insert(b.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  uint32_t seed = 99;
  Bytes idx;
  for (int32_t f = 0; f < frames; ++f) {
    const bool partial = f % 4 == 3;
    const int32_t fx = partial ? w / 4 : 0, fy = partial ? h / 4 : 0;
    const int32_t fw = partial ? w / 2 : w, fh = partial ? h / 2 : h;
    b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(((f % 2 ? 2 : 1) << 2) | (partial ? 1 : 0)), 4, 0, 7, 0});
    b.push_back(0x2C);
    Le16(b, fx);
    Le16(b, fy);
    Le16(b, fw);
    Le16(b, fh);
    b.push_back(0);
    idx.resize(size_t(fw) * size_t(fh));
    for (int32_t y = 0; y < fh; ++y)
      for (int32_t x = 0; x < fw; ++x) {
        seed = seed * 1664525u + 1013904223u;
        idx[size_t(y) * size_t(fw) + size_t(x)] = uint8_t(((x / 8) ^ (y / 8)) + f + ((seed >> 30) & 1));
      }
    TMemoryStream s;
    GifLzwEncode(s, fh, fw, false, idx.data(), 8);
    b.insert(b.end(), s.Memory(), s.Memory() + s.GetSize());
  }
  b.push_back(0x3B);
  return b;
}

const Bytes& Animation() {
  static const Bytes b = MakeGif(500, 500, 300);
  return b;
}
const Bytes& BigFrame() {
  static const Bytes b = MakeGif(4000, 3000, 1);
  return b;
}

void Load(const Bytes& file, int32_t index, benchmark::State& state) {
  TViruzIvIO io;
  for (auto _ : state) {
    io.Params->GIF_ImageIndex = index;
    TIEMemStream s(file.data(), int64_t(file.size()));
    io.LoadFromStreamGIF(s);
    if (io.Aborting) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

void BM_GifAnimationFrame299(benchmark::State& state) { Load(Animation(), 299, state); }
void BM_GifDecode4000x3000(benchmark::State& state) { Load(BigFrame(), 0, state); }

}  // namespace

BENCHMARK(BM_GifAnimationFrame299)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GifDecode4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    const std::filesystem::path dir = argv[2];
    for (const auto& [name, bytes] : {std::pair{"anim.gif", &Animation()}, std::pair{"big.gif", &BigFrame()}}) {
      std::ofstream f(dir / name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--load") == 0) {
    TViruzIvIO io;
    io.Params->GIF_ImageIndex = std::atoi(argv[3]);
    io.LoadFromFileGIF(argv[2]);
    return io.Aborting ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
