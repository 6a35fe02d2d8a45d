/*
 * Copies pictures between the editor's buffer and the 32-bit exchange bitmap, fetching each row by
 * its scanline so that the two row layouts need not match.
 */
#include "app/bitmap32exchange.h"

#include "imagemodel/iebitmap.h"

void ExportToBitmap32(TIEBitmap& source, lf::TBitmap32& dest) {
  dest.SetSize(source.Width, source.Height);
  const bool rgb = source.GetPixelFormat() == ie24RGB;
  for (int32_t y = 0; y < source.Height; ++y) {
    lf::TColor32* out = dest.ScanLine(y);
    if (rgb) {
      const auto* in = static_cast<const uint8_t*>(source.GetScanline(y));
      // The 24-bit rows hold blue, green, red: pixel 2 takes its red from byte 8, green from 7 and
      // blue from 6.
      for (int32_t x = 0; x < source.Width; ++x) out[x] = lf::Color32(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
    } else {
      for (int32_t x = 0; x < source.Width; ++x) {
        const TRGB c = source.GetPixelAsRGB(x, y);
        out[x] = lf::Color32(c.r, c.g, c.b);
      }
    }
  }
}

bool ImportFromBitmap32(const lf::TBitmap32& source, TIEBitmap& dest) {
  // Asking for ie24RGB fixes the three bytes per pixel that the loop below writes.
  if (!dest.Allocate(source.Width(), source.Height(), ie24RGB)) return false;
  for (int32_t y = 0; y < source.Height(); ++y) {
    const lf::TColor32* in = source.ScanLine(y);
    auto* out = static_cast<uint8_t*>(dest.GetScanline(y));
    for (int32_t x = 0; x < source.Width(); ++x) {
      out[3 * x] = lf::BlueComponent(in[x]);
      out[3 * x + 1] = lf::GreenComponent(in[x]);
      out[3 * x + 2] = lf::RedComponent(in[x]);
    }
  }
  return true;
}
