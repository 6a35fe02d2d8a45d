#include "imageio/codecs/metafile/metafilefilt.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "imagemodel/iehelpers.h"

namespace {

// One band of the drawing: at most this many pixels (16 MiB at 4 bytes).
constexpr int64_t kBandPixels = int64_t(1) << 22;

// Premultiplied B, G, R, A over an opaque background into B, G, R.
void CompositeRow(const uint8_t* src, uint8_t* dst, int32_t width, const TRGB& bg) {
  for (int32_t x = 0; x < width; ++x, src += 4, dst += 3) {
    const uint32_t rest = 255u - src[3];
    dst[0] = uint8_t(src[0] + (bg.b * rest + 127) / 255);
    dst[1] = uint8_t(src[1] + (bg.g * rest + 127) / 255);
    dst[2] = uint8_t(src[2] + (bg.r * rest + 127) / 255);
  }
}

void AlphaRow(const uint8_t* src, uint8_t* dst, int32_t width) {
  for (int32_t x = 0; x < width; ++x) dst[x] = src[4 * x + 3];
}

}  // namespace

bool SetMetafileDrawSize(TMetafile& metafile, int32_t width, int32_t height) {
  if (width == 0 || height == 0) return false;
  const int64_t ownW = metafile.Width, ownH = metafile.Height;
  int64_t w = width, h = height;
  if (width < 0 && height < 0) {
    w = ownW;
    h = ownH;
  } else if (width < 0) {
    if (ownH <= 0) return false;
    w = ownW * height / ownH;
  } else if (height < 0) {
    if (ownW <= 0) return false;
    h = ownH * width / ownW;
  }
  if (w <= 0 || h <= 0) return false;
  if (w > kMaxMetafileSide || h > kMaxMetafileSide) {
    if (h > w) {
      w = std::max<int64_t>(1, w * kMaxMetafileSide / h);
      h = kMaxMetafileSide;
    } else {
      h = std::max<int64_t>(1, h * kMaxMetafileSide / w);
      w = kMaxMetafileSide;
    }
  }
  metafile.Width = int32_t(w);
  metafile.Height = int32_t(h);
  return true;
}

bool DrawMetafile(const TMetafile& metafile, TIEBitmap& dest, TColor background, bool withAlpha,
                  TIOProgressRecord& progress) {
  const TMetafileDrawFunction draw = MetafileDrawer.load();
  const int32_t width = metafile.Width, height = metafile.Height;
  if (!draw) {
    progress.Abort(iearUnsupported);
    return false;
  }
  if (metafile.Empty() || width <= 0 || height <= 0 || width > kMaxMetafileSide || height > kMaxMetafileSide) {
    progress.Abort(iearDamaged);
    return false;
  }
  // Every other failure is one of memory: for the picture, its alpha
  // channel, the band or the player's drawing of it.
  const auto noMemory = [&] {
    progress.Abort(iearTooLarge, "needs more memory to draw than there is");
    return false;
  };
  dest.RemoveAlphaChannel();
  if (!dest.Allocate(width, height, ie24RGB)) return noMemory();
  TIEBitmap* alpha = withAlpha ? dest.GetAlphaChannel() : nullptr;
  if (withAlpha && !alpha) return noMemory();

  const int64_t stride = int64_t(width) * 4;
  const int32_t bandRows = int32_t(std::clamp<int64_t>(kBandPixels / width, 1, height));
  std::vector<uint8_t> band;
  try {
    band.resize(size_t(stride * bandRows));
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  const TRGB bg = TColor2TRGB(ColorToRGB(background));
  progress.PerUnit = 100.0 / height;
  for (int32_t top = 0; top < height; top += bandRows) {
    const int32_t rows = std::min(bandRows, height - top);
    std::memset(band.data(), 0, band.size());
    if (!draw(metafile, top, rows, band.data(), stride)) return noMemory();
    for (int32_t y = 0; y < rows; ++y) {
      const uint8_t* src = band.data() + y * stride;
      CompositeRow(src, static_cast<uint8_t*>(dest.GetScanline(top + y)), width, bg);
      if (alpha) AlphaRow(src, static_cast<uint8_t*>(alpha->GetScanline(top + y)), width);
    }
    progress.ReportRow(top + rows);
    if (progress.IsAborting()) return false;
  }
  if (alpha) alpha->SyncFull();
  return true;
}
