/*
 * Copies rectangles of a BGRA picture, or of an 8-bit mask, into packed blocks of chosen planes,
 * and writes finished blocks back into a picture. A request's rate becomes a sampling step, its
 * rectangle is clipped in sampled coordinates, and the block is then served from the bytes held or
 * filled row by row. The layout handed out carries the pointer, strides and plane range that
 * StoreOutput later needs to find each sample. Block memory comes from one process-wide allocator
 * unless external memory was given.
 */
#include "pluginhost/blockexchange.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/bitmap32.h"
#include "pluginhost/rowshuffle.h"

namespace lf {

namespace {

// Shared by every buffer, and Release uses whichever pair is installed at that moment, so a
// replacement belongs before any buffer holds memory.
TBlockAllocator g_allocator{[](size_t size) { return std::malloc(size); }, [](void* p, size_t) { std::free(p); }};

// The sampled picture covers ceil(size / step) samples per side.
int16_t SampledExtent(int32_t size, int32_t step) {
  // Rounds up, so a partial last step still gives a sample: size 10 at step 3 gives 4, from
  // columns 0, 3, 6 and 9. The sum is 64-bit so that a large step cannot overflow it, and the cap
  // keeps the result within a 16-bit rectangle edge.
  const int64_t n = (int64_t(size) + step - 1) / step;
  return int16_t(std::min<int64_t>(n, 32767));
}

}  // namespace

bool Rect16Empty(const LfRect16& r) { return r.bottom <= r.top || r.right <= r.left; }

LfRect16 IntersectRect16(const LfRect16& a, const LfRect16& b) {
  LfRect16 r{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
             std::min(a.right, b.right)};
  // Only inverted results are zeroed; rectangles that merely touch keep their position with zero
  // width or height.
  if (r.bottom < r.top || r.right < r.left) r = LfRect16{0, 0, 0, 0};
  return r;
}

bool Rect16Inside(const LfRect16& a, const LfRect16& b) {
  return a.top >= b.top && a.bottom <= b.bottom && a.left >= b.left && a.right <= b.right;
}

void SetBlockAllocator(TBlockAllocator allocator) { g_allocator = allocator; }

// The old contents are not carried over: growing releases the old block before asking for the new
// one, so a failure leaves the buffer empty. Size 0 still takes one byte, which gives an empty
// block a non-null pointer.
bool TBlockBuffer::Reserve(size_t size) {
  if (size <= capacity_ && data_) return true;
  if (external_) return false;
  Release();
  data_ = static_cast<uint8_t*>(g_allocator.Allocate(size ? size : 1));
  if (!data_) return false;
  capacity_ = size ? size : 1;
  return true;
}

void TBlockBuffer::Release() {
  if (data_ && !external_) g_allocator.Release(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
  // Clearing this lets a buffer that used external memory allocate its own at the next Reserve.
  external_ = false;
}

void TBlockBuffer::UseExternal(uint8_t* data, size_t capacity) {
  Release();
  data_ = data;
  capacity_ = data ? capacity : 0;
  external_ = true;
}

int32_t SamplingStep(int32_t rate) {
  if (rate < 0) return 0;
  // 0x00028000 (2.5) gives 2, and 0x00008000 (0.5) gives 0, which counts as 1.
  const int32_t step = rate >> 16;
  return step == 0 ? 1 : step;
}

void TBlockCache::Reset() {
  // Also lets go of external memory, which Invalidate keeps.
  buffer_.Release();
  valid_ = false;
  rect_ = {};
}

void TBlockCache::Invalidate() {
  valid_ = false;
  rect_ = {};
}

TBlockStatus TBlockCache::Get(const TBlockRequest& q, const TPixelView& source, TBlockLayout& out,
                              const TBlockLayout* same) {
  const int32_t step = SamplingStep(q.Rate);
  // The plane limits keep every later index into kPlaneByte within its four entries. A refused
  // request leaves `out` untouched.
  if (step < 1 || q.LoPlane < 0 || q.HiPlane > 3 || q.HiPlane < q.LoPlane || q.PreDummies < 0 || q.PostDummies < 0)
    return TBlockStatus::BadRequest;
  const int32_t planes = q.HiPlane - q.LoPlane + 1;
  const int64_t pixelBytes = int64_t(q.PreDummies) + planes + q.PostDummies;
  // Clip in sampled space: sample k of a row comes from column k * step.
  const LfRect16 bounds{0, 0, SampledExtent(source.Height, step), SampledExtent(source.Width, step)};
  const LfRect16 clip = IntersectRect16(bounds, q.Rect);
  const int64_t w = std::max<int32_t>(Rect16Width(clip), 0), h = std::max<int32_t>(Rect16Height(clip), 0);

  out.LoPlane = q.LoPlane;
  out.HiPlane = q.HiPlane;
  out.PreDummies = q.PreDummies;
  out.PostDummies = q.PostDummies;
  out.Step = step;
  out.Fresh = false;
  out.ColumnBytes = int32_t(std::min<int64_t>(pixelBytes, INT32_MAX));
  out.PlaneBytes = 1;
  out.Rect = clip;

  // The source picture is not part of the comparison, so the caller has to invalidate the cache
  // when the pixels change.
  const bool sameShape =
      valid_ && step == step_ && q.LoPlane == lo_ && q.HiPlane == hi_ && q.PreDummies == pre_ && q.PostDummies == post_;
  if (sameShape && w > 0 && h > 0 && Rect16Inside(clip, rect_)) {
    const int64_t cacheWidth = Rect16Width(rect_);
    // Rows keep the stride of the larger block held. With rect_ at top 10, left 20 and 100 wide, a
    // clip at top 12, left 25 with 3-byte pixels starts at (2 * 100 + 5) * 3 = 615, with RowBytes
    // 300.
    out.Data = buffer_.Data() +
               ((int64_t(clip.top) - rect_.top) * cacheWidth + (int64_t(clip.left) - rect_.left)) * pixelBytes;
    out.RowBytes = int32_t(cacheWidth * pixelBytes);
    return TBlockStatus::Ok;
  }

  const int64_t rowBytes = w * pixelBytes;
  // Tested in this order so that the last product is formed only from a row size already known to
  // fit 32 bits. The block held stays valid on this return.
  if (pixelBytes > INT32_MAX || rowBytes > INT32_MAX || rowBytes * h > INT32_MAX) return TBlockStatus::TooLarge;
  // Reserve may free the old bytes, so the cache must already count as empty if it fails.
  valid_ = false;
  if (!buffer_.Reserve(size_t(rowBytes * h))) return TBlockStatus::OutOfMemory;
  valid_ = true;
  rect_ = clip;
  step_ = step;
  lo_ = q.LoPlane;
  hi_ = q.HiPlane;
  pre_ = q.PreDummies;
  post_ = q.PostDummies;
  out.Data = buffer_.Data();
  out.RowBytes = int32_t(rowBytes);
  out.Fresh = true;

  // `same` has to lie in another buffer, since Reserve may just have released this one. Its stride
  // can be wider than the rows when it was served out of a larger cached block, hence the copy row
  // by row.
  if (same && same->Data && step == 1 && same->Step == 1 && same->Rect.top == clip.top &&
      same->Rect.left == clip.left && same->Rect.bottom == clip.bottom && same->Rect.right == clip.right &&
      same->LoPlane == q.LoPlane && same->HiPlane == q.HiPlane && same->PreDummies == q.PreDummies &&
      same->PostDummies == q.PostDummies && same->ColumnBytes == pixelBytes) {
    for (int64_t r = 0; r < h; ++r)
      std::memcpy(buffer_.Data() + r * rowBytes, same->Data + r * same->RowBytes, size_t(rowBytes));
    return TBlockStatus::Ok;
  }

  const bool plainRGB = q.LoPlane == 0 && q.HiPlane == 2 && q.PreDummies == 0 && q.PostDummies == 0;
  for (int64_t r = 0; r < h; ++r) {
    uint8_t* dst = buffer_.Data() + r * rowBytes;
    // Clipping to ceil(size / step) samples keeps k * step below the picture's size, so no read
    // passes its edge.
    const uint8_t* src = source.Pixel(int32_t(clip.left) * step, int32_t((clip.top + r) * step));
    const size_t srcStep = size_t(step) * 4;
    if (plainRGB && step == 1) {
      BgraToRgbRow(src, dst, size_t(w));
      continue;
    }
    if (plainRGB) {
      for (int64_t k = 0; k < w; ++k, src += srcStep, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      continue;
    }
    // With one leading dummy and planes 0 to 2, each pixel becomes the dummy value, red, green,
    // blue.
    for (int64_t k = 0; k < w; ++k, src += srcStep) {
      std::memset(dst, q.DummyValue, size_t(q.PreDummies));
      dst += q.PreDummies;
      for (int32_t p = q.LoPlane; p <= q.HiPlane; ++p) *dst++ = src[kPlaneByte[p]];
      std::memset(dst, q.DummyValue, size_t(q.PostDummies));
      dst += q.PostDummies;
    }
  }
  return TBlockStatus::Ok;
}

TBlockStatus GetMaskBlock(const LfRect16& rect, int32_t rate, const TByteView& mask, TBlockBuffer& buffer,
                          TBlockLayout& out) {
  const int32_t step = SamplingStep(rate);
  if (step < 1) return TBlockStatus::BadRequest;
  const LfRect16 bounds{0, 0, SampledExtent(mask.Height, step), SampledExtent(mask.Width, step)};
  const LfRect16 clip = IntersectRect16(bounds, rect);
  const int64_t w = std::max<int32_t>(Rect16Width(clip), 0), h = std::max<int32_t>(Rect16Height(clip), 0);
  if (w * h > INT32_MAX) return TBlockStatus::TooLarge;
  if (!buffer.Reserve(size_t(w * h))) return TBlockStatus::OutOfMemory;
  for (int64_t r = 0; r < h; ++r) {
    // Row and column are scaled back from sampled to mask coordinates; the packed result has a
    // stride of exactly w.
    const uint8_t* src = mask.Bits + size_t((clip.top + r) * step) * mask.RowBytes + size_t(clip.left) * step;
    uint8_t* dst = buffer.Data() + r * w;
    for (int64_t k = 0; k < w; ++k, src += step) dst[k] = *src;
  }
  out = TBlockLayout{};
  out.Data = buffer.Data();
  out.Rect = clip;
  out.RowBytes = int32_t(w);
  out.ColumnBytes = 1;
  out.LoPlane = out.HiPlane = 0;
  return TBlockStatus::Ok;
}

void StoreOutput(const TBlockLayout& block, const TPixelView& target, const TPixelView& original, const TByteView* mask,
                 bool autoMask) {
  if (!block.Data || block.HiPlane < block.LoPlane) return;
  const LfRect16 clip = IntersectRect16(
      block.Rect, LfRect16{0, 0, int16_t(std::min(target.Height, 32767)), int16_t(std::min(target.Width, 32767))});
  if (Rect16Empty(clip)) return;
  // The layouts plug-ins ask for have row kernels; what is left goes pixel
  // by pixel.
  enum class Kernel { Rgb, Rgbx, Rgba, Plane, Pixels };
  const int32_t lo = block.LoPlane, hi = block.HiPlane, cb = block.ColumnBytes, pre = block.PreDummies;
  // One leading or one trailing dummy can share the Rgbx kernel because src already starts past
  // the leading bytes.
  const Kernel kernel = lo == 0 && hi == 2 && cb == 3 && pre == 0   ? Kernel::Rgb
                        : lo == 0 && hi == 2 && cb == 4 && pre <= 1 ? Kernel::Rgbx
                        : lo == 0 && hi == 3 && cb == 4 && pre == 0 ? Kernel::Rgba
                        : lo == hi && cb == 1 && pre == 0           ? Kernel::Plane
                                                                    : Kernel::Pixels;
  const int32_t w = clip.right - clip.left;
  for (int32_t y = clip.top; y < clip.bottom; ++y) {
    const uint8_t* src =
        block.Data + int64_t(y - block.Rect.top) * block.RowBytes + int64_t(clip.left - block.Rect.left) * cb + pre;
    uint8_t* dst = target.Pixel(clip.left, y);
    switch (kernel) {
      case Kernel::Rgb:
        RgbIntoBgraRow(src, dst, size_t(w));
        break;
      case Kernel::Rgbx:
        RgbxIntoBgraRow(src, dst, size_t(w));
        break;
      case Kernel::Rgba:
        RgbaToBgraRow(src, dst, size_t(w));
        break;
      case Kernel::Plane:
        PlaneIntoBgraRow(src, dst, size_t(w), kPlaneByte[lo]);
        break;
      case Kernel::Pixels:
        for (int32_t k = 0; k < w; ++k, src += cb, dst += 4)
          for (int32_t p = lo; p <= hi; ++p) dst[kPlaneByte[p]] = src[p - lo];
        break;
    }
    // Rows outside the mask or the original keep the filtered pixels, as do columns from `end` on.
    if (!autoMask || !mask || !mask->Bits || y >= mask->Height || y >= original.Height) continue;
    const uint8_t* m = mask->Bits + size_t(y) * mask->RowBytes;
    const int32_t end = std::min({int32_t(clip.right), mask->Width, original.Width});
    for (int32_t x = clip.left; x < end; ++x) {
      TColor32 filtered, unfiltered;
      std::memcpy(&filtered, target.Pixel(x, y), 4);
      std::memcpy(&unfiltered, original.Pixel(x, y), 4);
      // The last argument weighs the unfiltered pixel: mask 255 gives it 0, mask 55 gives it 200.
      // `original` must be separate memory from `target`, whose row has already been overwritten
      // here.
      CombineMem(unfiltered, filtered, 255u - m[x]);
      std::memcpy(target.Pixel(x, y), &filtered, 4);
    }
  }
}

}  // namespace lf
