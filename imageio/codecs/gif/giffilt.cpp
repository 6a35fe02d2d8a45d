// GIF frames in and out. The reader walks the blocks once (gifblocks.h);
// the LZW data goes through the hooks, so this file never codes LZW itself.

#include "imageio/codecs/gif/giffilt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/codecs/gif/gifblocks.h"
#include "imageio/codecs/gif/gifbounds.h"
#include "imageio/codecs/gif/giflzw.h"
#include "imageio/ioparams.h"
#include "imageio/iosafefile.h"
#include "imagemodel/iebwconvert.h"
#include "imagemodel/iequantizer.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

namespace {

// Reports a percent, kept in the record's running count for GoOn.
void Report(TIOProgressRecord& progress, int32_t per) {
  progress.Value = per;
  if (progress.fOnProgress) progress.fOnProgress(progress.Sender, per);
}

// At a band's start (row % kGifBandRows == 0): tells the owner the work goes
// on (its progress handler is where a thumbnail's cancel comes in) and
// answers whether it should.
bool GoOn(const TIOProgressRecord& progress, int64_t row) {
  if (row % kGifBandRows != 0) return true;
  if (progress.fOnProgress) progress.fOnProgress(progress.Sender, progress.Value);
  return !progress.IsAborting();
}

// A frame's colour indices, made row by row as the decoder reaches them: a
// frame whose data stops early costs only the rows it reached, and the
// rows it never reached read as index 0.
class FrameIndices final : public TGifRowSink {
 public:
  // The owner's abort flag, polled for each row the decoder asks for.
  void WatchAbort(const TIOProgressRecord* progress) { progress_ = progress; }
  // Ready for a width x height frame (both above 0); false when the row
  // table cannot be had.
  bool Reset(int32_t width, int32_t height) {
    clear();
    try {
      rows_.resize(size_t(height));
      zero_.assign(size_t(width), 0);
    } catch (const std::bad_alloc&) {
      clear();
      return false;
    }
    width_ = width;
    return true;
  }
  void clear() {
    rows_ = std::vector<std::unique_ptr<uint8_t[]>>();
    zero_ = std::vector<uint8_t>();
    charge_.Reset();
    width_ = 0;
    made_ = 0;
    failed_ = false;
    filled_ = false;
    beyond_ = false;
  }
  bool empty() const { return width_ == 0; }
  void Filled() override { filled_ = true; }
  void CodesBeyondTable() override { beyond_ = true; }
  // The decoder reached the frame's last pixel.
  bool Full() const { return filled_; }
  // It did so with codes beyond its table among the data.
  bool CodesWereBeyond() const { return beyond_; }
  uint8_t* Row(int32_t y) override {
    if (y < 0 || size_t(y) >= rows_.size()) return nullptr;
    if (progress_ && !GoOn(*progress_, made_)) return nullptr;
    std::unique_ptr<uint8_t[]>& row = rows_[size_t(y)];
    if (!row) {
      // The rows are charged to the load a batch ahead; a refusal has been
      // reported by the budget.
      if (made_ % kGifRowsPerCharge == 0 && !charge_.Charge((made_ + kGifRowsPerCharge) * width_)) {
        failed_ = true;
        return nullptr;
      }
      row.reset(new (std::nothrow) uint8_t[size_t(width_)]());
      if (!row) {
        failed_ = true;
        return nullptr;
      }
      ++made_;
    }
    return row.get();
  }
  const uint8_t* Get(int32_t y) const {
    const std::unique_ptr<uint8_t[]>& row = rows_[size_t(y)];
    return row ? row.get() : zero_.data();
  }
  // The pixels of the rows the decoder reached.
  int64_t PixelsReached() const { return made_ * width_; }
  // A row could not be made.
  bool Failed() const { return failed_; }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> rows_;
  std::vector<uint8_t> zero_;
  int32_t width_ = 0;
  int64_t made_ = 0;
  bool failed_ = false;
  bool filled_ = false;
  bool beyond_ = false;
  const TIOProgressRecord* progress_ = nullptr;
  TIEResourceCharge charge_;
};

// What the data of a frame must paint before a picture is made on it. A
// frame whose codes stop short (a cut file, or codes that go on without
// painting, such as a flood of Clear codes) keeps index 0 where they never
// reached; the picture is made only when the painted part justifies it
// (DeliveryJustifies with the picture's depth, imageio/boundedreader.h).
bool PaintedJustifies(int64_t pixels, int64_t painted, int64_t bitsPerPixel) {
  return DeliveryJustifies(pixels, painted, bitsPerPixel);
}

// Why a frame that is the picture cannot be shown.
constexpr const char* kNoPixelsText = "has a frame of no pixels";

// Whether the load's budget lets a picture of width x height be made; the
// budget reports a refusal. Asked before a frame's codes are decoded: a
// frame is shown at least at its own size (the screen it is drawn on grows
// to it), so a frame past the pixel limit is refused before its rows are
// decoded for a picture that can never be made.
bool PictureAllowed(int64_t width, int64_t height) {
  TIEResourceBudget* budget = CurrentResourceBudget();
  return !budget || budget->AllowPixels(width, height);
}

// Why frame data too short for the frame are refused, or warned of, when
// they end with their zero-length block (AbortShortData).
std::string TooLittleDataText(int32_t frameNumber) {
  return "has too little data for frame " + std::to_string(frameNumber + 1);
}

// Why a frame's LZW data are refused, or warned of when earlier frames
// stand; and why a frame they fill is damaged all the same.
std::string BadLzwDataText(int32_t frameNumber) { return "bad LZW data in frame " + std::to_string(frameNumber + 1); }
std::string CodesBeyondText(int32_t frameNumber) {
  return "has LZW codes beyond its table in frame " + std::to_string(frameNumber + 1);
}

// The warning of a file whose comments went past kGifMaxCommentBytes,
// given once the picture stands.
void WarnOfDroppedComments(const TGifBlockReader& r, const TIOProgressRecord& progress) {
  if (r.CommentsDropped() && !progress.IsAborting())
    progress.Warn(iearUnsupported, "holds more than " + std::to_string(kGifMaxCommentBytes >> 20) + " MB of comments");
}

// Why the header could not be read: the file ends inside it, or it does not
// begin with the signature.
void AbortNoScreen(const TGifBlockReader& r, const TIOProgressRecord& progress) {
  progress.Abort(r.FailureKind(), r.FailureKind() == iearDamaged ? "has no GIF signature" : "");
}

// Why a GIF cannot be read or written without the LZW hooks.
constexpr const char* kNoLzwCoderText = "has LZW-coded pixels";

bool IsBilevel(const TGifFrame& f) {
  return f.Bits == 1 && f.Table[0] == TRGB{0, 0, 0} && f.Table[1] == TRGB{255, 255, 255};
}

void SetScreenParams(const TGifBlockReader& r, TIOParamsVals& params) {
  params.GIF_Version.assign(r.Version, 6);
  params.GIF_WinWidth = r.ScreenWidth;
  params.GIF_WinHeight = r.ScreenHeight;
  params.GIF_Ratio = r.AspectRatio;
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.SamplesPerPixel = 1;
  if (r.HasGlobalTable) params.GIF_Background = r.GlobalTable[r.BackgroundIndex];
}

void SetFrameParams(const TGifFrame& f, TIOParamsVals& params) {
  params.GIF_TranspColor = f.Table[f.Control.TransparentIndex];
  params.GIF_XPos = f.Left;
  params.GIF_YPos = f.Top;
  params.Width = f.Width;
  params.Height = f.Height;
  params.GIF_DelayTime = f.Control.Delay;
  params.GIF_FlagTranspColor = f.Control.HasTransparency();
  params.GIF_Interlaced = f.Interlaced;
  params.GIF_Action = uint8_t(f.Control.Disposal());
  params.BitsPerSample = f.Bits;
  params.ColorMapCount = 1 << f.Bits;
  params.ColorMap.assign(f.Table.begin(), f.Table.begin() + params.ColorMapCount);
}

TIEPixelFormat FramePixelFormat(const TGifFrame& f, const TIOParamsVals& params) {
  if (IsBilevel(f)) return ie1g;
  return params.IsNativePixelFormat ? ie8p : ie24RGB;
}

// The bits a pixel of the frame's picture takes, with its transparency.
int64_t FrameBitsPerPixel(const TGifFrame& f, const TIOParamsVals& params) {
  const TIEPixelFormat pf = FramePixelFormat(f, params);
  return (pf == ie1g ? 1 : pf == ie8p ? 8 : 24) + (f.Control.HasTransparency() ? 8 : 0);
}

// The frame's colour indices, zero where the data does not reach. The
// frame must be backed by its data: one LZW byte stands for at most
// kGifMaxPixelsPerLzwByte pixels, and a large frame is kept only when its
// data reached a fair part of it. False (abort flag set) for a claim the
// data cannot justify, no decoder, or data the decoder refuses. With
// `earlierStand` (frames decoded before this one make the picture), data
// the decoder refuses end the picture there instead: false, with the
// damaged warning (incomplete where the file cuts the data) and the abort
// flag clear. Whole data that stop short of the frame's last pixel leave
// it as far as they go, and data that fill it with codes beyond the table
// load as other decoders read them, both with the damaged warning.
bool DecodeIndices(TGifBlockReader& r, const TGifFrame& f, int32_t frameNumber, const TIOParamsVals& params,
                   const TIOProgressRecord& progress, FrameIndices& indices, bool earlierStand) {
  const int64_t pixels = int64_t(f.Width) * f.Height;
  indices.clear();
  if (pixels == 0) {
    r.SkipFrameData();
    return true;
  }
  if (!ClaimJustified(pixels, r.MeasureFrameData(), kGifMaxPixelsPerLzwByte)) {
    AbortShortData(progress, r.FrameDataWhole(), TooLittleDataText(frameNumber));
    return false;
  }
  if (!params.GIF_LZWDecompress) {
    progress.Abort(iearUnsupported, kNoLzwCoderText);
    return false;
  }
  if (!PictureAllowed(f.Width, f.Height)) return false;
  if (!indices.Reset(f.Width, f.Height)) {
    progress.Abort(iearTooLarge);
    return false;
  }
  indices.WatchAbort(&progress);
  const bool decoded = r.DecodeFrameData(f, params.GIF_LZWDecompress, indices);
  if (progress.IsAborting()) {
    // The owner's abort ended the decoding.
  } else if (decoded && indices.Failed()) {
    progress.Abort(iearTooLarge);
  } else if (!decoded && r.AtEnd()) {
    progress.Abort(iearTruncated);  // the file ends before the frame's code size
  } else if (!decoded && earlierStand) {
    if (r.FrameDataWhole())
      progress.Warn(iearDamaged, BadLzwDataText(frameNumber));
    else
      progress.Warn(iearTruncated);
  } else if (!decoded) {
    progress.Abort(iearDamaged, BadLzwDataText(frameNumber));
  } else if (!PaintedJustifies(pixels, indices.PixelsReached(), FrameBitsPerPixel(f, params))) {
    // A few kilobytes of codes under a frame of millions of pixels: the
    // picture would be made at up to four bytes a pixel for the rows they
    // reached.
    AbortShortData(progress, r.FrameDataWhole(), TooLittleDataText(frameNumber));
  } else {
    // Whole data that end early (a cut file is told by the walk that then
    // meets its end).
    if (indices.CodesWereBeyond())
      progress.Warn(iearDamaged, CodesBeyondText(frameNumber));
    else if (!indices.Full() && r.FrameDataWhole())
      progress.Warn(iearDamaged, TooLittleDataText(frameNumber));
    return true;
  }
  indices.clear();
  return false;
}

// The frame's indices into `bitmap` (allocated here) and, unless null, its
// transparency into `mask`; false when the bitmap cannot be allocated or
// the owner aborts.
bool IndicesToBitmap(const FrameIndices& indices, const TGifFrame& f, TIEPixelFormat pf, TIEBitmap& bitmap,
                     TIEMask* mask, const TIOProgressRecord& progress) {
  if (!bitmap.Allocate(f.Width, f.Height, pf)) return false;
  const int32_t w = f.Width;
  if (pf == ie8p) {
    for (int32_t i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, f.Table[size_t(i)]);
    bitmap.QuantizerColors = 1 << f.Bits;
  }
  for (int32_t y = 0; y < f.Height; ++y) {
    if (!GoOn(progress, y)) return false;
    const uint8_t* src = indices.Get(y);
    auto* dst = static_cast<uint8_t*>(bitmap.GetScanline(y));
    switch (pf) {
      case ie1g:
        std::memset(dst, 0, size_t((w + 7) / 8));
        for (int32_t x = 0; x < w; ++x)
          if (src[x] & 1) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      case ie8p:
        std::memcpy(dst, src, size_t(w));
        break;
      default:
        for (int32_t x = 0; x < w; ++x) {
          const TRGB& c = f.Table[src[x]];
          dst[x * 3] = c.b;
          dst[x * 3 + 1] = c.g;
          dst[x * 3 + 2] = c.r;
        }
        break;
    }
    if (mask && f.Control.HasTransparency()) {
      uint8_t* m = mask->Scanline(y);
      const uint8_t t = f.Control.TransparentIndex;
      for (int32_t x = 0; x < w; ++x)
        if (src[x] == t) m[x] = 0;
    }
  }
  bitmap.ReleaseMappedRows();
  return true;
}

// `bitmap` and `alphaMask` from one decoded frame, as ReadGif hands them
// back.
bool FrameToBitmap(const FrameIndices& indices, const TGifFrame& f, const TIOParamsVals& params, TIEBitmap& bitmap,
                   std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha, const TIOProgressRecord& progress) {
  TIEMask* mask = nullptr;
  if (!ignoreAlpha && f.Control.HasTransparency()) {
    if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
    if (!alphaMask->AllocateBits(f.Width, f.Height, 8)) return false;
    alphaMask->Fill(255);
    mask = alphaMask.get();
  } else {
    alphaMask.reset();
  }
  if (!IndicesToBitmap(indices, f, FramePixelFormat(f, params), bitmap, mask, progress)) return false;
  if (mask) {
    mask->SyncFull();
    if (mask->Full) alphaMask.reset();
  }
  return true;
}

}  // namespace

void ReadGif(TStream& stream, TIEBitmap& bitmap, int32_t& imageCount, TIOParamsVals& params,
             TIOProgressRecord& progress, bool preview, std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  imageCount = 0;
  Report(progress, 0);
  if (progress.IsAborting()) return;
  TGifBlockReader r(stream);
  r.WatchAbort(&progress);
  if (!r.ReadScreen()) {
    AbortNoScreen(r, progress);
    return;
  }
  SetScreenParams(r, params);
  if (r.AtEnd()) progress.Abort(iearTruncated);
  const int32_t target = params.GIF_ImageIndex;
  int32_t count = 0;
  TGifFrame f;
  FrameIndices indices;
  while (!progress.IsAborting() && r.NextFrame(f, &params.GIF_Comments)) {
    if (count != target) {
      r.SkipFrameData();
      ++count;
      continue;
    }
    Report(progress, 30);
    if (progress.IsAborting()) break;
    SetFrameParams(f, params);
    if (preview) {
      r.SkipFrameData();
      ++count;
      continue;
    }
    if (!DecodeIndices(r, f, count, params, progress, indices, false)) break;
    Report(progress, 70);
    if (progress.IsAborting()) break;
    if (f.Width == 0 || f.Height == 0) {
      progress.Abort(iearDamaged, kNoPixelsText);
      break;
    }
    if (!FrameToBitmap(indices, f, params, bitmap, alphaMask, ignoreAlpha, progress)) {
      if (!progress.IsAborting()) progress.Abort(iearTooLarge);
      break;
    }
    ++count;
  }
  if (r.FailureKind() == iearTruncated) progress.Warn(iearTruncated);  // the data ended inside the file
  WarnOfDroppedComments(r, progress);
  params.SetImageCount(count);
  imageCount = count;
  if (!progress.IsAborting()) Report(progress, 100);
}

namespace {

// The logical screen as frames are drawn onto it, with the disposal of
// the frame before.
class GifCanvas {
 public:
  // dataBytes: the file's size, which must justify the screen's pixels as
  // it justifies a frame's.
  GifCanvas(TIEBitmap& canvas, const TRGB& background, int64_t dataBytes)
      : canvas_(canvas), background_(background), dataBytes_(dataBytes) {}

  // A screen needs no data of its own: it is justified by the pixels the
  // data of its frames painted, as a frame is (PaintedJustifies).
  void AddFramePixels(int64_t pixels) { framePixels_ += pixels; }

  // Draws frame f; false (the abort flag set with the reason) when the
  // screen cannot be made (larger than its frames justify, or beyond
  // memory), when the frames drawn so far cover far more than their data
  // painted (thousands of frames of a few bytes each, each drawn whole),
  // or when the owner aborts. dataWhole: the frames' data so far end
  // inside the file (AbortShortData).
  bool Draw(const TGifFrame& f, const FrameIndices& indices, int32_t screenW, int32_t screenH, bool dataWhole,
            const TIOProgressRecord& progress) {
    const bool empty = indices.empty();
    if (!empty) drawnPixels_ += int64_t(f.Width) * f.Height;
    if (!DeliveryJustifies(drawnPixels_, framePixels_)) {
      AbortShortData(progress, dataWhole, "has too little data for its frames");
      return false;
    }
    if (!Fit(std::max(screenW, empty ? 0 : f.Width), std::max(screenH, empty ? 0 : f.Height), dataWhole, progress))
      return false;
    Dispose();
    const int32_t x0 = std::min(f.Left, canvas_.Width), y0 = std::min(f.Top, canvas_.Height);
    const int32_t x1 = std::min(f.Left + f.Width, canvas_.Width), y1 = std::min(f.Top + f.Height, canvas_.Height);
    prev_ = {x0, y0, x1, y1};
    prevDisposal_ = f.Control.Disposal();
    if (prevDisposal_ == 3) Save();
    if (indices.empty() || x1 <= x0) return true;
    const bool keyed = f.Control.HasTransparency();
    const uint8_t key = f.Control.TransparentIndex;
    // The frame's table as the canvas's bytes, so that a row is a run of
    // 3-byte copies.
    std::array<uint8_t, 256 * 3> bgr;
    for (size_t i = 0; i < 256; ++i) Put(bgr.data() + 3 * i, f.Table[i]);
    const int32_t n = x1 - x0;  // the frame's columns on the screen, from its left edge
    for (int32_t y = y0; y < y1; ++y) {
      if (!GoOn(progress, y - y0)) return false;
      const uint8_t* src = indices.Get(y - f.Top);
      auto* dst = static_cast<uint8_t*>(canvas_.GetScanline(y)) + int64_t(x0) * 3;
      auto* a = static_cast<uint8_t*>(alpha_->GetScanline(y)) + x0;
      if (keyed) {
        for (int32_t x = 0; x < n; ++x) {
          if (src[x] == key) continue;
          std::memcpy(dst + x * 3, bgr.data() + 3 * src[x], 3);
          a[x] = 255;
        }
      } else {
        for (int32_t x = 0; x < n; ++x) std::memcpy(dst + x * 3, bgr.data() + 3 * src[x], 3);
        std::memset(a, 255, size_t(n));
      }
    }
    return true;
  }

 private:
  struct Rect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  static void Put(uint8_t* p, const TRGB& c) {
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  }

  // Allocates the screen, or grows it for a frame larger than the screen
  // (the new area is transparent background).
  bool Fit(int32_t w, int32_t h, bool dataWhole, const TIOProgressRecord& progress) {
    if (!canvas_.IsEmpty() && w <= canvas_.Width && h <= canvas_.Height) return true;
    w = std::max({w, canvas_.Width, 1});
    h = std::max({h, canvas_.Height, 1});
    const int64_t pixels = int64_t(w) * h;
    if (!ClaimJustified(pixels, dataBytes_, kGifMaxPixelsPerLzwByte) ||
        !PaintedJustifies(pixels, framePixels_, kGifScreenBitsPerPixel)) {
      AbortShortData(progress, dataWhole, "has too little data for its screen");
      return false;
    }
    TIEBitmap old;
    const bool had = !canvas_.IsEmpty();
    if ((had && !old.Assign(canvas_)) || !canvas_.Allocate(w, h, ie24RGB) || !(alpha_ = canvas_.GetAlphaChannel())) {
      progress.Abort(iearTooLarge);
      return false;
    }
    FillRect({0, 0, w, h});
    if (had) {
      TIEBitmap* oldAlpha = old.GetAlphaChannel();
      for (int32_t y = 0; y < old.Height; ++y) {
        std::memcpy(canvas_.GetScanline(y), old.GetScanline(y), size_t(old.Width) * 3);
        std::memcpy(alpha_->GetScanline(y), oldAlpha->GetScanline(y), size_t(old.Width));
      }
    }
    return true;
  }
  // One row of background is made, then copied into every row.
  void FillRect(const Rect& r) {
    if (r.x1 <= r.x0) return;
    const size_t n = size_t(r.x1 - r.x0);
    std::vector<uint8_t> row(n * 3);
    for (size_t x = 0; x < n; ++x) Put(row.data() + 3 * x, background_);
    for (int32_t y = r.y0; y < r.y1; ++y) {
      std::memcpy(static_cast<uint8_t*>(canvas_.GetScanline(y)) + size_t(r.x0) * 3, row.data(), n * 3);
      std::memset(static_cast<uint8_t*>(alpha_->GetScanline(y)) + r.x0, 0, n);
    }
  }
  // What the previous frame asked to leave behind it.
  void Dispose() {
    if (prev_.x1 <= prev_.x0 || prev_.y1 <= prev_.y0) {
      // The frame covered nothing on the screen.
    } else if (prevDisposal_ == 2) {
      FillRect(prev_);
    } else if (prevDisposal_ == 3) {
      const size_t w = size_t(prev_.x1 - prev_.x0);
      const uint8_t* s = saved_.data();
      for (int32_t y = prev_.y0; y < prev_.y1; ++y) {
        std::memcpy(static_cast<uint8_t*>(canvas_.GetScanline(y)) + prev_.x0 * 3, s, w * 3);
        s += w * 3;
        std::memcpy(static_cast<uint8_t*>(alpha_->GetScanline(y)) + prev_.x0, s, w);
        s += w;
      }
    }
    prevDisposal_ = 0;
  }
  // Keeps the canvas under the frame about to be drawn (disposal 3).
  void Save() {
    if (prev_.x1 <= prev_.x0 || prev_.y1 <= prev_.y0) return;
    const size_t w = size_t(prev_.x1 - prev_.x0);
    saved_.resize(w * 4 * size_t(prev_.y1 - prev_.y0));
    uint8_t* d = saved_.data();
    for (int32_t y = prev_.y0; y < prev_.y1; ++y) {
      std::memcpy(d, static_cast<uint8_t*>(canvas_.GetScanline(y)) + prev_.x0 * 3, w * 3);
      d += w * 3;
      std::memcpy(d, static_cast<uint8_t*>(alpha_->GetScanline(y)) + prev_.x0, w);
      d += w;
    }
  }

  TIEBitmap& canvas_;
  TIEBitmap* alpha_ = nullptr;
  TRGB background_;
  int64_t dataBytes_;
  int64_t framePixels_ = 0;
  int64_t drawnPixels_ = 0;
  Rect prev_;
  int32_t prevDisposal_ = 0;
  std::vector<uint8_t> saved_;
};

// `out` := the composed screen (ie24RGB) as a bilevel picture, white pixels
// set as a bilevel frame's index 1, with the screen's alpha channel, when
// black and white are the only colours on it. False when another colour
// shows (or the picture cannot be made, or the owner stops it).
bool ScreenToBilevel(TIEBitmap& screen, TIEBitmap& out, const TIOProgressRecord& progress) {
  const int32_t w = screen.Width, h = screen.Height;
  if (!out.Allocate(w, h, ie1g)) return false;
  for (int32_t y = 0; y < h; ++y) {
    if (!GoOn(progress, y)) return false;
    const auto* src = static_cast<const uint8_t*>(screen.GetScanline(y));
    auto* dst = static_cast<uint8_t*>(out.GetScanline(y));
    std::memset(dst, 0, size_t((w + 7) / 8));
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t v = src[3 * x];
      if ((v != 0 && v != 255) || src[3 * x + 1] != v || src[3 * x + 2] != v) return false;
      if (v) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  out.ReleaseMappedRows();
  out.ReplaceAlphaChannel(screen.TakeAlphaChannel());
  return true;
}

// What the walk ahead of the composition needs of a frame.
struct FrameShape {
  int32_t left = 0, top = 0, width = 0, height = 0;
  bool keyed = false;
  int32_t disposal = 0;
};

// Where the composition of frame `target` begins: the last frame at or
// before it that paints every pixel of the screen as it then stands (at
// the origin, no smaller than the screen and than every frame before it,
// none of its pixels transparent) and leaves behind it no trace of what
// it covered (its disposal restores nothing, unless it is the target,
// whose disposal never applies). The frames before it cannot show. A
// frame's data reach as far as they go and the rest of it shows colour 0,
// so such a frame covers the screen whatever its data.
int32_t FirstFrameToCompose(const std::vector<FrameShape>& frames, int32_t target, int32_t screenW, int32_t screenH) {
  int32_t first = 0;
  int64_t w = screenW, h = screenH;  // the screen as each frame meets it (GifCanvas::Fit)
  for (int32_t k = 0; k <= target && k < int32_t(frames.size()); ++k) {
    const FrameShape& f = frames[size_t(k)];
    if (f.width == 0 || f.height == 0) continue;
    if (f.left == 0 && f.top == 0 && f.width >= w && f.height >= h && !f.keyed && (f.disposal != 3 || k == target))
      first = k;
    w = std::max<int64_t>(w, f.width);
    h = std::max<int64_t>(h, f.height);
  }
  return first;
}

// The frames of the file up to `target` (fewer where the file ends
// before it), their data passed over; empty when the file holds no
// screen, or the owner stopped the walk.
std::vector<FrameShape> FrameShapes(TStream& stream, int32_t target, const TIOProgressRecord& progress,
                                    int32_t& screenW, int32_t& screenH) {
  std::vector<FrameShape> shapes;
  TGifBlockReader r(stream);
  r.WatchAbort(&progress);
  if (!r.ReadScreen()) return shapes;
  screenW = r.ScreenWidth;
  screenH = r.ScreenHeight;
  TGifFrame f;
  while (int32_t(shapes.size()) <= target && r.NextFrame(f, nullptr)) {
    shapes.push_back({f.Left, f.Top, f.Width, f.Height, f.Control.HasTransparency(), f.Control.Disposal()});
    r.SkipFrameData();
  }
  return shapes;
}

// Why frame `target` is not composed: the frames before it would take
// more work than the file's bytes justify (kGifComposePixelsPerByte).
std::string TooMuchComposingText(int32_t target) {
  return "needs far more composing to reach frame " + std::to_string(target + 1) + " than its data can justify";
}

// Whether composing frames first .. target - 1 of `frames` before frame
// `target` is work the file's bytes justify.
bool ComposingJustified(const std::vector<FrameShape>& frames, int32_t first, int32_t target, int64_t fileBytes) {
  int64_t work = 0;
  for (int32_t k = first; k < target && k < int32_t(frames.size()); ++k)
    work += int64_t(frames[size_t(k)].width) * frames[size_t(k)].height;
  return work <= kGifFreeComposePixels || work / kGifComposePixelsPerByte <= fileBytes;
}

// How one composition ended.
struct ComposeOutcome {
  int32_t count = 0;             // the frames walked
  bool firstUnreadable = false;  // frame `first` (above 0) had data the decoder refused
};

// Frames `first` .. `target` of the file at the stream's position composed
// (the frames before `first` passed over), walking no more than
// `walkFrames` frames: ReadGifComposed's work once its first frame is
// chosen.
ComposeOutcome ComposeFrames(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
                             int32_t first, int32_t target, int32_t walkFrames) {
  ComposeOutcome outcome;
  const int64_t streamSize = stream.Size() - stream.Position();
  TGifBlockReader r(stream);
  r.WatchAbort(&progress);
  if (!r.ReadScreen()) {
    AbortNoScreen(r, progress);
    return outcome;
  }
  SetScreenParams(r, params);
  if (r.AtEnd()) progress.Abort(iearTruncated);
  TIEBitmap canvasBitmap;
  GifCanvas canvas(canvasBitmap, params.GIF_Background, streamSize);
  // Frame 0 waits until the file shows whether it holds more frames: a
  // single frame comes back as it is, several are composed.
  TGifFrame firstFrame, f;
  FrameIndices firstIndices, indices;
  bool holdingFirst = false;
  TIEPixelFormat lastFormat = ie24RGB;
  int32_t count = 0;
  auto drawFirst = [&] {
    holdingFirst = false;
    canvas.Draw(firstFrame, firstIndices, r.ScreenWidth, r.ScreenHeight, r.FrameDataWhole(), progress);
    firstIndices.clear();
  };
  while (count < walkFrames && !progress.IsAborting() && r.NextFrame(f, &params.GIF_Comments)) {
    if (count > target || count < first) {
      if (holdingFirst) drawFirst();
      r.SkipFrameData();
      ++count;
      continue;
    }
    // A second frame means the frames are composed on the screen, which
    // is made at least at the screen's size.
    if (count > 0 && !PictureAllowed(std::max(r.ScreenWidth, f.Width), std::max(r.ScreenHeight, f.Height))) {
      holdingFirst = false;
      break;
    }
    if (!DecodeIndices(r, f, count, params, progress, indices, count > 0)) {
      outcome.firstUnreadable = count == first && count > 0 && !progress.IsAborting();
      break;
    }
    canvas.AddFramePixels(indices.PixelsReached());
    SetFrameParams(f, params);
    lastFormat = FramePixelFormat(f, params);
    if (count == 0) {
      firstFrame = f;
      std::swap(firstIndices, indices);
      holdingFirst = true;
    } else {
      if (holdingFirst) drawFirst();
      if (!progress.IsAborting()) canvas.Draw(f, indices, r.ScreenWidth, r.ScreenHeight, r.FrameDataWhole(), progress);
    }
    ++count;
    if (target > 0) Report(progress, int32_t(int64_t(count) * 100 / (target + 1)));
  }
  outcome.count = count;
  if (outcome.firstUnreadable) return outcome;
  if (r.FailureKind() == iearTruncated) progress.Warn(iearTruncated);  // the data ended inside the file
  // A file without a single frame holds no picture (unless the owner
  // stopped the walk before one came).
  if (count == 0 && !progress.IsAborting())
    progress.Abort(r.FailureKind(), r.FailureKind() == iearDamaged ? "no frame" : "");
  if (holdingFirst && (firstFrame.Width == 0 || firstFrame.Height == 0)) {
    progress.Abort(iearDamaged, kNoPixelsText);
  } else if (holdingFirst) {
    std::unique_ptr<TIEMask> mask;
    if (FrameToBitmap(firstIndices, firstFrame, params, bitmap, mask, false, progress)) {
      if (mask) bitmap.GetAlphaChannel()->CopyFromMask(mask.get());
    } else if (!progress.IsAborting()) {
      progress.Abort(iearTooLarge);
    }
  } else if (!canvasBitmap.IsEmpty()) {
    // What was composed stands, also when a later frame was damaged. It
    // takes the last frame's format; a bilevel one only while black and
    // white are all the screen shows (the background or an earlier frame
    // may show other colours), mapped exactly, never by a threshold.
    const bool bilevel = lastFormat == ie1g && ScreenToBilevel(canvasBitmap, bitmap, progress);
    if (progress.IsAborting()) {
      // Stopped by the owner while the screen was looked over.
    } else if (!bilevel) {
      const TIEPixelFormat format = lastFormat != ie1g ? lastFormat : params.IsNativePixelFormat ? ie8p : ie24RGB;
      if (!bitmap.Assign(canvasBitmap)) {
        progress.Abort(iearTooLarge);
      } else if (format != ie24RGB) {
        bitmap.SetPixelFormat(format);
      }
    }
    // The screen's alpha rows were written as the frames were drawn over
    // it: its flag is taken from them, not from the opaque channel it
    // started as.
    if (bitmap.HasAlphaChannel()) bitmap.AlphaChannel->SyncFull();
    params.Width = canvasBitmap.Width;
    params.Height = canvasBitmap.Height;
    params.GIF_Action = 2;
    params.GIF_XPos = 0;
    params.GIF_YPos = 0;
  }
  WarnOfDroppedComments(r, progress);
  return outcome;
}

}  // namespace

int32_t ReadGifComposed(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  Report(progress, 0);
  if (progress.IsAborting()) return 0;
  const int64_t start = stream.Position();
  const int64_t fileBytes = stream.Size() - start;
  const int32_t requested = params.GIF_ImageIndex;
  const int32_t target = std::max(requested, 0);
  const TIEStringList comments = params.GIF_Comments;
  // The frames up to the one asked are looked over first: the composition
  // begins at the last that covers the whole screen.
  int32_t screenW = 0, screenH = 0;
  const std::vector<FrameShape> shapes = FrameShapes(stream, target, progress, screenW, screenH);
  stream.SetPosition(start);
  if (progress.IsAborting()) return 0;
  int32_t first = FirstFrameToCompose(shapes, target, screenW, screenH);
  int32_t last = target, walkFrames = INT32_MAX;
  ComposeOutcome outcome;
  for (;;) {
    if (!ComposingJustified(shapes, first, last, fileBytes)) {
      progress.Abort(iearDamaged, TooMuchComposingText(last));
      return int32_t(shapes.size());
    }
    outcome = ComposeFrames(stream, bitmap, params, progress, first, last, walkFrames);
    if (!outcome.firstUnreadable) break;
    // The covering frame's data cannot be read: the picture is the frames
    // before it (the warning says why), composed from the start as they
    // would be without it, and the walk ends there.
    stream.SetPosition(start);
    params.GIF_Comments = comments;
    walkFrames = first;
    last = first - 1;
    first = 0;
  }
  params.SetImageCount(outcome.count);
  params.SetImageIndex(requested);
  if (!progress.IsAborting()) Report(progress, 100);
  return outcome.count;
}

namespace {

// Bytes out through the abort flag; stops writing after the first short
// write.
class GifOut {
 public:
  GifOut(TStream& stream, const TIOProgressRecord& progress) : stream_(stream), progress_(progress) {}
  void Put(const void* data, size_t n) {
    if (!progress_.IsAborting()) WriteOrAbort(stream_, progress_, data, int64_t(n));
  }
  void Byte(uint8_t b) { Put(&b, 1); }
  void Le16(int32_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Put(b, 2);
  }

 private:
  TStream& stream_;
  const TIOProgressRecord& progress_;
};

// A GIF sub-block holds 1 to 255 bytes and a zero length ends the
// extension, so an empty line is left out and a long one is split.
void PutComment(GifOut& out, const std::vector<std::string>& lines) {
  out.Byte(0x21);
  out.Byte(0xFE);
  for (const std::string& line : lines)
    for (size_t at = 0; at < line.size(); at += 255) {
      const size_t n = std::min<size_t>(255, line.size() - at);
      out.Byte(uint8_t(n));
      out.Put(line.data() + at, n);
    }
  out.Byte(0);
}

// The colour of a 1-bit picture whose pixels are exactly those the alpha
// makes transparent (below full), or -1. Colour 1 comes first when either
// would do, as when nothing is transparent and one colour is absent.
int32_t TransparentBit(TIEBitmap& bits, TIEBitmap& alpha) {
  bool clear[2] = {false, false}, opaque[2] = {false, false};
  for (int32_t y = 0; y < bits.Height; ++y) {
    const auto* row = static_cast<const uint8_t*>(bits.GetScanline(y));
    const auto* a = static_cast<const uint8_t*>(alpha.GetScanline(y));
    for (int32_t x = 0; x < bits.Width; ++x) {
      const int bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
      (a[x] < 255 ? clear : opaque)[bit] = true;
    }
  }
  bits.ReleaseMappedRows();
  alpha.ReleaseMappedRows();
  for (int32_t bit : {1, 0})
    if (!opaque[bit] && !clear[1 - bit]) return bit;
  return -1;
}

}  // namespace

void WriteGif(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  Report(progress, 0);
  if (progress.IsAborting()) return;
  if (bitmap.IsEmpty() || bitmap.Width > 0xFFFF || bitmap.Height > 0xFFFF) {
    progress.Abort(bitmap.IsEmpty() ? iearDamaged : iearTooLarge);
    return;
  }
  const int32_t bits = params.BitsPerSample <= 0 ? 8 : std::min(params.BitsPerSample, 8);
  const bool hasAlpha = bitmap.HasAlphaChannel();
  TIEBitmap* work = &bitmap;
  std::unique_ptr<TIEBitmap> copy;
  std::array<TRGB, 256> table{};
  // Bits 0 and 1 of a 1-bit picture: black and white, or the two colours
  // an edit gave it.
  std::array<TRGB, 2> pair = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  if (bits == 1) {
    if (bitmap.PixelFormat != ie1g) {
      copy = ConvertTwoColorsTo1Bit(bitmap, pair[0], pair[1]);
      if (!copy) {
        pair = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
        copy = std::make_unique<TIEBitmap>();
        if (!copy->Assign(bitmap) || !copy->SetPixelFormat(ie1g)) copy.reset();
      }
      work = copy.get();
    }
  } else if (bitmap.PixelFormat != ie24RGB && bitmap.PixelFormat != ie8p) {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Assign(bitmap) || !copy->SetPixelFormat(ie24RGB)) copy.reset();
    work = copy.get();
  }
  if (!work) {
    progress.Abort(iearTooLarge);
    return;
  }
  const int32_t width = work->Width, height = work->Height;
  TIEBitmap* alpha = hasAlpha ? bitmap.GetAlphaChannel() : nullptr;
  // The table has 1 << tableBits entries: `ncolors` for the picture and,
  // with alpha, the one after them for transparency. A 1-bit picture has
  // no spare entry: its transparency keeps one bit when it is one of the
  // two colours, and takes the third entry of a two-bit table otherwise.
  int32_t tableBits = bits;
  int32_t ncolors = (1 << bits) - (hasAlpha ? 1 : 0);
  int32_t transparentIndex = hasAlpha ? (1 << bits) - 1 : -1;
  int32_t transparentBit = -1;
  if (alpha && work->PixelFormat == ie1g) {
    transparentBit = TransparentBit(*work, *alpha);
    if (transparentBit >= 0) {
      transparentIndex = transparentBit;
    } else {
      tableBits = 2;
      ncolors = 2;
      transparentIndex = 2;
    }
  }
  if (hasAlpha) params.GIF_FlagTranspColor = true;

  std::vector<uint8_t> indices(size_t(int64_t(width) * height));
  std::unique_ptr<TIEQuantizer> quantizer;
  // An ie8p picture keeps its own indices when they fit the table.
  const bool ownIndices = work->PixelFormat == ie8p && work->QuantizerColors <= ncolors;
  if (work->PixelFormat == ie1g) {
    table[0] = pair[0];
    table[1] = pair[1];
  } else if (ownIndices) {
    for (int32_t i = 0; i < ncolors; ++i) work->GetPaletteEntry(i, table[size_t(i)]);
  } else {
    if (work->PixelFormat == ie8p) {
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Assign(*work) || !copy->SetPixelFormat(ie24RGB)) {
        progress.Abort(iearTooLarge);
        return;
      }
      work = copy.get();
    }
    quantizer = std::make_unique<TIEQuantizer>(*work, std::span<TRGB>(table.data(), size_t(ncolors)), ncolors);
  }
  for (int32_t y = 0; y < height; ++y) {
    const auto* src = static_cast<const uint8_t*>(work->GetScanline(y));
    uint8_t* dst = indices.data() + int64_t(y) * width;
    if (work->PixelFormat == ie1g) {
      for (int32_t x = 0; x < width; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (ownIndices) {
      std::memcpy(dst, src, size_t(width));
    } else {
      quantizer->RGBIndexRow(src, dst, width);
    }
    if (alpha && transparentBit < 0) {
      const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
      for (int32_t x = 0; x < width; ++x)
        if (a[x] < 255) dst[x] = uint8_t(transparentIndex);
    }
  }
  work->ReleaseMappedRows();
  Report(progress, 30);
  if (progress.IsAborting()) return;

  auto nearest = [&](const TRGB& c) {
    if (quantizer) {
      const int32_t i = quantizer->RGBIndex(c);
      if (i >= 0 && i < ncolors) return i;
    }
    return NearestPaletteIndex(table.data(), ncolors, c);
  };
  GifOut out(stream, progress);
  std::string version = params.GIF_Version;
  version.resize(6, ' ');
  if (version.compare(0, 3, "GIF") != 0) version = "GIF89a";
  out.Put(version.data(), 6);
  out.Le16(width);
  out.Le16(height);
  out.Byte(uint8_t(0x80 | ((bits - 1) << 4) | (tableBits - 1)));
  // The background is one of the opaque colours.
  out.Byte(uint8_t(transparentBit >= 0 ? 1 - transparentBit : nearest(params.GIF_Background)));
  out.Byte(0);
  for (int32_t i = 0; i < (1 << tableBits); ++i) {
    const uint8_t rgb[3] = {table[size_t(i)].r, table[size_t(i)].g, table[size_t(i)].b};
    out.Put(rgb, 3);
  }
  const int32_t transparent = hasAlpha ? transparentIndex : nearest(params.GIF_TranspColor);
  const uint8_t control[8] = {0x21,
                              0xF9,
                              4,
                              uint8_t((params.GIF_FlagTranspColor ? 1 : 0) | ((params.GIF_Action & 7) << 2)),
                              uint8_t(params.GIF_DelayTime),
                              uint8_t(params.GIF_DelayTime >> 8),
                              uint8_t(transparent),
                              0};
  out.Put(control, sizeof control);
  out.Byte(0x2C);
  out.Le16(params.GIF_XPos);
  out.Le16(params.GIF_YPos);
  out.Le16(width);
  out.Le16(height);
  out.Byte(params.GIF_Interlaced ? 0x40 : 0);
  Report(progress, 70);
  if (progress.IsAborting()) return;
  const TGifLzwEncoder encoder = params.GIF_LZWCompress;
  if (!encoder) {
    progress.Abort(iearUnsupported, kNoLzwCoderText);
    return;
  }
  try {
    encoder(stream, height, width, params.GIF_Interlaced, indices.data(), tableBits);
  } catch (...) {
    progress.Abort(iearFileAccess);  // the encoder writes through the stream, which raised
    return;
  }
  PutComment(out, params.GIF_Comments);
  out.Byte(0x3B);
  if (!progress.IsAborting()) Report(progress, 100);
}

void WriteGifFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  TIESafeFileStream file(fileName);
  WriteGif(file, bitmap, params, progress);
  if (!progress.IsAborting() && !file.Commit()) progress.Abort(iearFileAccess, file.CommitError());
}

namespace {

// The file's blocks without image `index` (and the graphic control
// extension that precedes it) into `out`; returns the images copied.
// `complete` is false when a block runs past the end of the file.
int32_t CopyWithoutImage(const std::string& fileName, int32_t index, std::vector<uint8_t>& out, bool& complete) {
  TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  TIEBoundedReader in(file, -1, 64 * 1024);
  auto copy = [&](int64_t n) {
    const size_t old = out.size();
    out.resize(old + size_t(n));
    return in.Read(out.data() + old, n);
  };
  complete = false;
  if (!copy(13) || std::memcmp(out.data(), "GIF", 3) != 0) return 0;
  std::memcpy(out.data() + 3, "89a", 3);
  complete = true;
  if (out[10] & 0x80) complete = copy(3 * (int64_t(2) << (out[10] & 7)));
  // Sub-blocks up to the zero length, copied or passed over.
  auto subBlocks = [&](bool keep) {
    for (;;) {
      const uint8_t len = in.U8();
      if (!in.Ok()) return false;
      if (keep) out.push_back(len);
      if (len == 0) return true;
      if (!(keep ? copy(len) : in.Skip(len))) return false;
    }
  };
  int32_t image = 0, copied = 0;
  bool ended = false;
  while (complete && !ended) {
    const uint8_t b = in.U8();
    if (!in.Ok()) break;  // no trailer: the copy ends as if it had one
    if (b == 0x2C) {
      const bool keep = image != index;
      uint8_t d[9];
      if (!in.Read(d, 9)) {
        complete = false;
        break;
      }
      if (keep) {
        out.push_back(b);
        out.insert(out.end(), d, d + 9);
      }
      const int64_t table = (d[8] & 0x80) ? 3 * (int64_t(2) << (d[8] & 7)) : 0;
      if (keep) {
        complete = copy(table + 1);
      } else {
        complete = in.Skip(table + 1);
      }
      complete = complete && subBlocks(keep);
      if (complete && keep) ++copied;
      ++image;
    } else if (b == 0x21) {
      const uint8_t label = in.U8();
      const bool keep = !(label == 0xF9 && image == index);
      if (keep) {
        out.push_back(b);
        out.push_back(label);
      }
      complete = in.Ok() && subBlocks(keep);
    } else if (b == 0x3B) {
      ended = true;
    }
  }
  out.push_back(0x3B);
  return copied;
}

}  // namespace

int32_t DeleteGifImage(const std::string& fileName, int32_t index, bool save) {
  std::vector<uint8_t> out;
  bool complete = false;
  const int32_t copied = CopyWithoutImage(fileName, index, out, complete);
  if (save && complete) {
    TIESafeFileStream target(fileName);
    target.WriteBuffer(out.data(), int64_t(out.size()));
    if (!target.Commit()) throw EStreamError("Stream write error");
  }
  return copied;
}

int32_t GifImageCountOfFile(const std::string& fileName) {
  try {
    return DeleteGifImage(fileName, -1, false);
  } catch (...) {
    return 0;
  }
}
