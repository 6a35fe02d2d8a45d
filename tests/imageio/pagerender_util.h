#pragma once
// Renders our PostScript and PDF pages with independent interpreters
// (Ghostscript, poppler) at 72 dpi, so that one point is one pixel, and
// reads the rendered page back as pixels.

#include <string>

#include "imageio/viruzivio.h"
#include "iotest_util.h"

namespace iotest {

inline Rgba ReadPngFile(const std::filesystem::path& png) {
  TViruzIvIO io;
  io.LoadFromFile(png.string());
  if (io.Aborting) return Rgba{};
  return FromBitmap(*io.WorkBitmap);
}

// Ghostscript on a fixed page of the paper's size (PostScript pages carry
// no media size of their own).
inline Rgba RenderWithGhostscript(const std::filesystem::path& file, int32_t paperW, int32_t paperH) {
  const auto png = file.string() + ".gs.png";
  if (!Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r72 -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" +
           std::to_string(paperW) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(paperH) + " -sOutputFile='" + png +
           "' '" + file.string() + "'"))
    return Rgba{};
  return ReadPngFile(png);
}

// Every page of a PDF with poppler; `page` counts from 1.
inline Rgba RenderWithPoppler(const std::filesystem::path& file, int page = 1) {
  const auto base = file.string() + ".pp";
  if (!Run("pdftoppm -r 72 -png -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
           file.string() + "' '" + base + "'"))
    return Rgba{};
  return ReadPngFile(base + ".png");
}

// The top-left w x h pixels of a rendered page.
inline Rgba Crop(const Rgba& page, int32_t w, int32_t h) {
  Rgba r;
  if (page.width < w || page.height < h) return r;
  r.width = w;
  r.height = h;
  r.px.resize(size_t(w) * size_t(h) * 4);
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(r.px.data() + size_t(y) * size_t(w) * 4, page.At(0, y), size_t(w) * 4);
  return r;
}

// Mean absolute difference over the colour channels.
inline double MeanDifference(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.px.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) sum += std::abs(int(a.px[i + c]) - int(b.px[i + c]));
  return sum / double(a.px.size() / 4 * 3);
}

}  // namespace iotest
