#include "imageio/printrender.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imagemodel/ieaccessscope.h"
#include "imagemodel/iedib.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/ieresample_filtered.h"
#include "imageio/overwhite.h"

namespace {

// Formats whose rows the band renderer reads as they are; every other one
// prints through a 24-bit copy of the picture.
bool ReadsDirectly(TIEPixelFormat pf) { return pf == ie24RGB || pf == ie8g || pf == ie1g; }

// One picture row as blue, green, red pixels (ie24RGB, ie8g or ie1g).
void PictureRowToBGR(const uint8_t* row, TIEPixelFormat pf, int32_t width, uint8_t* out) {
  if (!row) {
    std::memset(out, 0, size_t(width) * 3);
  } else if (pf == ie24RGB) {
    std::memcpy(out, row, size_t(width) * 3);
  } else if (pf == ie8g) {
    for (int32_t x = 0; x < width; ++x) std::memset(out + 3 * size_t(x), row[x], 3);
  } else {
    for (int32_t x = 0; x < width; ++x) std::memset(out + 3 * size_t(x), GetPixelBit(row, x) ? 255 : 0, 3);
  }
}

// Gathers consecutive device rows of the visible columns into one band and
// hands the band to the canvas when it is full.
class BandWriter {
 public:
  BandWriter(TIEPrintCanvas& canvas, int32_t x, int32_t width, int32_t bandRows, const uint8_t* gamma)
      : canvas_(canvas), x_(x), width_(width), bandRows_(bandRows), gamma_(gamma) {}

  bool Allocate() {
    try {
      band_.resize(size_t(width_) * 3 * size_t(bandRows_));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Adds device row y (the visible columns, 3 bytes a pixel); rows come in
  // order, one after the other.
  bool Add(int32_t y, const uint8_t* bgr) {
    if (rows_ == 0) top_ = y;
    uint8_t* d = band_.data() + size_t(rows_) * RowBytes();
    if (gamma_) {
      for (size_t i = 0; i < RowBytes(); ++i) d[i] = gamma_[bgr[i]];
    } else {
      std::memcpy(d, bgr, RowBytes());
    }
    return ++rows_ < bandRows_ || Flush();
  }

  bool Flush() {
    if (rows_ == 0) return true;
    const int32_t rows = rows_;
    rows_ = 0;
    return canvas_.DrawBand(x_, top_, width_, rows, band_.data(), int64_t(RowBytes()));
  }

 private:
  size_t RowBytes() const { return size_t(width_) * 3; }

  TIEPrintCanvas& canvas_;
  int32_t x_, width_, bandRows_;
  const uint8_t* gamma_;
  std::vector<uint8_t> band_;
  int32_t rows_ = 0, top_ = 0;
};

// The device rectangle of a print, clipped to the page.
struct Placement {
  int64_t x, y, width, height;       // the whole picture in device pixels
  int64_t left, top, right, bottom;  // the part on the page, right and bottom excluded
};

// Every device pixel takes the picture pixel it falls on.
bool RenderNearest(TIEBitmap& src, const Placement& p, BandWriter& out) {
  const int32_t sw = src.Width, sh = src.Height;
  const int64_t visible = p.right - p.left;
  std::vector<int32_t> column;
  std::vector<uint8_t> row, mapped;
  try {
    column.resize(size_t(visible));
    row.resize(size_t(sw) * 3);
    mapped.resize(size_t(visible) * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int64_t i = 0; i < visible; ++i) column[size_t(i)] = int32_t((p.left + i - p.x) * sw / p.width);
  TIEAccessScope readOnly(src, ieaRead);
  const TIEPixelFormat pf = src.PixelFormat;
  int64_t loaded = -1;
  for (int64_t dy = p.top; dy < p.bottom; ++dy) {
    const int64_t sy = (dy - p.y) * sh / p.height;
    if (sy != loaded) {
      PictureRowToBGR(static_cast<const uint8_t*>(src.GetScanline(int32_t(sy))), pf, sw, row.data());
      loaded = sy;
    }
    for (int64_t i = 0; i < visible; ++i) std::memcpy(&mapped[size_t(i) * 3], &row[size_t(column[size_t(i)]) * 3], 3);
    if (!out.Add(int32_t(dy), mapped.data())) return false;
  }
  return true;
}

enum class FilteredOutcome { Done, Refused, Stopped };

// The picture resampled to the device size by a kernel filter, row by row;
// rows above the page are computed and dropped, the run stops below it.
FilteredOutcome RenderFiltered(TIEBitmap& src, const Placement& p, TResampleFilter filter, BandWriter& out) {
  const bool gray = src.PixelFormat == ie8g;
  const int64_t visible = p.right - p.left;
  std::vector<uint8_t> expanded;
  if (gray) {
    try {
      expanded.resize(size_t(visible) * 3);
    } catch (const std::bad_alloc&) {
      return FilteredOutcome::Refused;
    }
  }
  bool started = false, belowPage = false, stopped = false;
  const auto sink = [&](int32_t k, const uint8_t* pixels) {
    started = true;
    const int64_t dy = p.y + k;
    if (dy < p.top) return true;
    if (dy >= p.bottom) {
      belowPage = true;
      return false;
    }
    const int64_t from = p.left - p.x;
    const uint8_t* visibleRow = pixels + from * 3;
    if (gray) {
      for (int64_t i = 0; i < visible; ++i) std::memset(&expanded[size_t(i) * 3], pixels[from + i], 3);
      visibleRow = expanded.data();
    }
    if (!out.Add(int32_t(dy), visibleRow)) stopped = true;
    return !stopped;
  };
  if (FilteredResampleRows(src, int32_t(p.width), int32_t(p.height), filter, sink) || belowPage)
    return FilteredOutcome::Done;
  return started ? FilteredOutcome::Stopped : FilteredOutcome::Refused;
}

}  // namespace

bool RenderPrintBands(TIEBitmap& picture, TIEPrintCanvas& canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                      TResampleFilter filter, double gamma, int64_t bandBytes) {
  if (picture.IsEmpty() || width <= 0 || height <= 0 || !(gamma > 0)) return false;
  Placement p{x, y, width, height, 0, 0, 0, 0};
  p.left = std::max<int64_t>(0, p.x);
  p.top = std::max<int64_t>(0, p.y);
  p.right = std::min<int64_t>(canvas.GetPixelWidth(), p.x + p.width);
  p.bottom = std::min<int64_t>(canvas.GetPixelHeight(), p.y + p.height);
  if (p.left >= p.right || p.top >= p.bottom) return true;  // nothing of it lies on the page

  TIEBitmap* src = &picture;
  std::unique_ptr<TIEBitmap> converted;
  if (HasSeeThroughPixels(picture)) {
    // The paper is white: see-through pixels print as the view shows them
    // over its background, not as the colour under the alpha.
    converted = FlattenedOverWhite(picture);
    if (!converted) return false;
    src = converted.get();
  } else if (!ReadsDirectly(picture.PixelFormat)) {
    converted = std::make_unique<TIEBitmap>();
    if (!converted->Assign(picture) || !converted->ConvertPixelFormat(ie24RGB)) return false;
    converted->RemoveAlphaChannel();
    src = converted.get();
  }

  uint8_t table[256];
  const bool corrected = gamma != 1;
  if (corrected) IEGammaTable(gamma, table);
  const int64_t rowBytes = (p.right - p.left) * 3;
  const int64_t bandRows = std::clamp<int64_t>(bandBytes / rowBytes, 1, p.bottom - p.top);
  BandWriter out(canvas, int32_t(p.left), int32_t(p.right - p.left), int32_t(bandRows), corrected ? table : nullptr);
  if (!out.Allocate()) return false;

  // A print many pages large (a given size far beyond the page) would have
  // the filter weigh every one of its rows, nearly all of them off the
  // page: it is drawn unfiltered, reading only the rows on the page.
  const bool nearThePage =
      p.width <= 4 * int64_t(canvas.GetPixelWidth()) && p.height <= 4 * int64_t(canvas.GetPixelHeight());
  if (filter != rfNone && nearThePage) {
    // Only the kernel filters stream their rows; the others print as the
    // box kernel, the area average that rfFastLinear computes when reducing.
    const TResampleFilter kernel = IsKernelFilter(filter) ? filter : rfNearest;
    switch (RenderFiltered(*src, p, kernel, out)) {
      case FilteredOutcome::Done:
        return out.Flush();
      case FilteredOutcome::Stopped:
        return false;
      case FilteredOutcome::Refused:
        break;  // a 1 x 1 picture, or weights beyond memory: printed unfiltered
    }
  }
  return RenderNearest(*src, p, out) && out.Flush();
}
