#pragma once
// Small picture makers shared by the resampler tests.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "imagemodel/iebitmap.h"

namespace lftest {

// A buffer in memory, or in a temporary file (threshold 0), cleared.
inline std::unique_ptr<TIEBitmap> NewBitmap(int32_t w, int32_t h, TIEPixelFormat pf, bool tempFile = false) {
  auto bmp = std::make_unique<TIEBitmap>();
  bmp->SetLocation(tempFile ? ieInTempFile : ieInMemory);
  bmp->MemoryThreshold = tempFile ? 0 : INT64_MAX;
  EXPECT_TRUE(bmp->Allocate(w, h, pf));
  for (int32_t y = 0; y < h; ++y) std::memset(bmp->GetScanline(y), 0, size_t(bmp->RowLen));
  return bmp;
}

// A gray picture of one byte per sample: every channel of pixel (x, y)
// holds rows[y][x]. The format decides the channel count (ie8g or ie24RGB).
inline std::unique_ptr<TIEBitmap> GrayPicture(const std::vector<std::vector<int>>& rows, TIEPixelFormat pf,
                                              bool tempFile = false) {
  const int32_t h = int32_t(rows.size()), w = int32_t(rows[0].size());
  auto bmp = NewBitmap(w, h, pf, tempFile);
  const int c = pf == ie24RGB ? 3 : 1;
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) p[x * c + k] = uint8_t(rows[size_t(y)][size_t(x)]);
  }
  bmp->ReleaseMappedRows();
  return bmp;
}

// The first channel of every pixel, row by row; for ie24RGB also checks
// that the three channels agree.
inline std::vector<std::vector<int>> GrayOf(TIEBitmap& bmp) {
  const int c = bmp.PixelFormat == ie24RGB ? 3 : 1;
  std::vector<std::vector<int>> out;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    auto* p = static_cast<const uint8_t*>(bmp.GetScanline(y));
    std::vector<int> row;
    for (int32_t x = 0; x < bmp.Width; ++x) {
      for (int k = 1; k < c; ++k) EXPECT_EQ(p[x * c + k], p[x * c]) << "pixel " << x << "," << y;
      row.push_back(p[x * c]);
    }
    out.push_back(row);
  }
  bmp.ReleaseMappedRows();
  return out;
}

// A 1-bit picture from rows of 0/1.
inline std::unique_ptr<TIEBitmap> BitPicture(const std::vector<std::vector<int>>& rows, bool tempFile = false) {
  const int32_t h = int32_t(rows.size()), w = int32_t(rows[0].size());
  auto bmp = NewBitmap(w, h, ie1g, tempFile);
  for (int32_t y = 0; y < h; ++y) {
    auto* p = static_cast<uint8_t*>(bmp->GetScanline(y));
    for (int32_t x = 0; x < w; ++x) SetPixelBit(p, x, rows[size_t(y)][size_t(x)]);
  }
  bmp->ReleaseMappedRows();
  return bmp;
}

inline std::vector<std::vector<int>> BitsOf(TIEBitmap& bmp) {
  std::vector<std::vector<int>> out;
  for (int32_t y = 0; y < bmp.Height; ++y) {
    auto* p = static_cast<const uint8_t*>(bmp.GetScanline(y));
    std::vector<int> row;
    for (int32_t x = 0; x < bmp.Width; ++x) row.push_back(GetPixelBit(p, x) ? 1 : 0);
    out.push_back(row);
  }
  bmp.ReleaseMappedRows();
  return out;
}

using Grid = std::vector<std::vector<int>>;

}  // namespace lftest
