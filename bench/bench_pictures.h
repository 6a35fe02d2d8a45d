#pragma once
// The pictures the processing benchmarks work on: 6000 x 4000 ie24RGB in
// memory, with smooth gradients and some texture.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "imagemodel/iebitmap.h"

namespace benchpictures {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// An ie24RGB buffer in memory whatever its size, every page touched so
// that the first run does not time the system handing out the memory.
inline std::unique_ptr<TIEBitmap> InMemory(int32_t w, int32_t h) {
  auto bmp = std::make_unique<TIEBitmap>();
  bmp->SetLocation(ieInMemory);
  bmp->MemoryThreshold = INT64_MAX;
  if (!bmp->Allocate(w, h, ie24RGB)) return nullptr;
  for (int32_t y = 0; y < h; ++y) std::memset(bmp->GetScanline(y), 0, size_t(bmp->RowLen));
  return bmp;
}

// A kWidth x kHeight picture, seeded so that the two layers of a
// composition differ.
inline std::unique_ptr<TIEBitmap> Picture(uint32_t seed) {
  auto bmp = InMemory(kWidth, kHeight);
  if (!bmp) return nullptr;
  uint32_t noise = seed * 2654435761u + 1;
  for (int32_t y = 0; y < kHeight; ++y) {
    auto* p = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < kWidth; ++x, p += 3) {
      noise = noise * 1664525u + 1013904223u;
      p[0] = uint8_t((x * 255) / kWidth + (noise >> 28));
      p[1] = uint8_t((y * 255) / kHeight + (seed * 37));
      p[2] = uint8_t(((x + y) * 131 + (noise >> 24)) >> 3);
    }
  }
  return bmp;
}

// Writes an ie24RGB buffer as a binary PPM for the peers of the
// comparison scripts.
inline bool WritePPM(TIEBitmap& b, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << b.Width << " " << b.Height << "\n255\n";
  std::string row(size_t(b.Width) * 3, '\0');
  for (int32_t y = 0; y < b.Height; ++y) {
    const auto* s = static_cast<const uint8_t*>(b.GetScanline(y));
    for (size_t x = 0; x < size_t(b.Width); ++x) {  // blue, green, red -> red, green, blue
      row[x * 3] = char(s[x * 3 + 2]);
      row[x * 3 + 1] = char(s[x * 3 + 1]);
      row[x * 3 + 2] = char(s[x * 3]);
    }
    out.write(row.data(), std::streamsize(row.size()));
  }
  return bool(out);
}

// Reads a binary PPM with maxval 255 (the files WritePPM writes) into an
// ie24RGB buffer in memory; null for anything else.
inline std::unique_ptr<TIEBitmap> ReadPPM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int64_t w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  if (!in || magic != "P6" || maxval != 255 || w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide)
    return nullptr;
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieInMemory);
  if (!b->Allocate(int32_t(w), int32_t(h), ie24RGB)) return nullptr;
  std::string row(size_t(w) * 3, '\0');
  for (int32_t y = 0; y < h; ++y) {
    if (!in.read(row.data(), std::streamsize(row.size()))) return nullptr;
    auto* d = static_cast<uint8_t*>(b->GetScanline(y));
    for (size_t x = 0; x < size_t(w); ++x) {  // red, green, blue -> blue, green, red
      d[x * 3] = uint8_t(row[x * 3 + 2]);
      d[x * 3 + 1] = uint8_t(row[x * 3 + 1]);
      d[x * 3 + 2] = uint8_t(row[x * 3]);
    }
  }
  return b;
}

// A scratch folder of this process under the system's temporary folder,
// made on first use; the benchmark removes it at the end.
inline std::filesystem::path ScratchFolder(const std::string& prefix) {
  static const std::filesystem::path dir = [&] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace benchpictures
