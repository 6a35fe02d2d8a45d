#pragma once
// The image side of a filter run: the plug-in names rectangles and plane
// ranges, and these routines copy the pixels of a 32-bit blue-green-red-alpha
// picture into interleaved blocks (one byte per sample, plane 0 red, 1 green,
// 2 blue, 3 alpha), serve repeated requests from a small cache, and write
// output blocks back with the layout they were delivered in.
//
// Portable: the helper that runs the plug-ins and the native tests share it.

#include <cstddef>
#include <cstdint>

#include "pluginhost/filterrecord.h"

namespace lf {

bool Rect16Empty(const LfRect16& r);
// The larger top and left, the smaller bottom and right; a result with
// bottom above top or right left of left becomes the all-zero rectangle.
LfRect16 IntersectRect16(const LfRect16& a, const LfRect16& b);
bool Rect16Inside(const LfRect16& a, const LfRect16& b);
inline int32_t Rect16Width(const LfRect16& r) { return int32_t(r.right) - r.left; }
inline int32_t Rect16Height(const LfRect16& r) { return int32_t(r.bottom) - r.top; }

// A 32-bit picture (B, G, R, A bytes per pixel).
struct TPixelView {
  uint8_t* Bits = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  size_t RowBytes = 0;
  uint8_t* Pixel(int32_t x, int32_t y) const { return Bits + size_t(y) * RowBytes + size_t(x) * 4; }
};

// An 8-bit map (the selection mask).
struct TByteView {
  const uint8_t* Bits = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  size_t RowBytes = 0;
};

// The byte of a B, G, R, A pixel that holds plane p.
inline constexpr int kPlaneByte[4] = {2, 1, 0, 3};

// Block buffers may be handed to a plug-in that holds 32-bit addresses: the
// helper installs an allocator that answers such memory. The default is the
// C heap.
struct TBlockAllocator {
  void* (*Allocate)(size_t size) = nullptr;
  void (*Release)(void* p, size_t size) = nullptr;
};
void SetBlockAllocator(TBlockAllocator allocator);

// One growable buffer and what it holds.
class TBlockBuffer {
 public:
  TBlockBuffer() = default;
  ~TBlockBuffer() { Release(); }
  TBlockBuffer(const TBlockBuffer&) = delete;
  TBlockBuffer& operator=(const TBlockBuffer&) = delete;
  // Makes room for `size` bytes (keeps the memory when it is large enough).
  // Answers false when the memory cannot be had.
  bool Reserve(size_t size);
  void Release();
  // Uses memory owned elsewhere (the shared mapping) from now on: Reserve
  // then answers false beyond `capacity`, and Release only lets go of it.
  void UseExternal(uint8_t* data, size_t capacity);
  uint8_t* Data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  bool external_ = false;
};

// The request a plug-in makes through the record.
struct TBlockRequest {
  LfRect16 Rect{};
  int32_t LoPlane = 0;
  int32_t HiPlane = 2;
  int32_t PreDummies = 0;
  int32_t PostDummies = 0;
  int32_t Rate = 0;  // 16.16 fixed; its integer part is the sampling step, 0 counts as 1
  uint8_t DummyValue = 0xFF;
};

// Where and how a block was delivered.
struct TBlockLayout {
  uint8_t* Data = nullptr;
  LfRect16 Rect{};  // the rectangle delivered, in the request's (sampled) coordinates
  int32_t RowBytes = 0;
  int32_t ColumnBytes = 0;
  int32_t PlaneBytes = 1;
  int32_t LoPlane = 0;
  int32_t HiPlane = -1;
  int32_t PreDummies = 0;
  int32_t PostDummies = 0;
  int32_t Step = 1;
  bool Fresh = false;  // filled from the picture by this request (not served from the cache)
};

enum class TBlockStatus { Ok, BadRequest, TooLarge, OutOfMemory };

// A block cache: the buffer and the request it was filled for. A later
// request for the same planes, dummies and step whose rectangle lies inside
// the one held is served in place.
class TBlockCache {
 public:
  void Reset();       // empties the cache and releases its memory
  void Invalidate();  // empties the cache and keeps its memory for the next run
  // Fills the block from `source`; or, when `same` was delivered for the
  // same pixels (rectangle, planes, dummies, step 1), copies its rows, which
  // is the same content without converting the pixels again.
  TBlockStatus Get(const TBlockRequest& request, const TPixelView& source, TBlockLayout& out,
                   const TBlockLayout* same = nullptr);
  bool Holds() const { return valid_; }
  void UseExternal(uint8_t* data, size_t capacity) {
    Invalidate();
    buffer_.UseExternal(data, capacity);
  }

 private:
  TBlockBuffer buffer_;
  bool valid_ = false;
  LfRect16 rect_{};
  int32_t step_ = 1, lo_ = 0, hi_ = 0, pre_ = 0, post_ = 0;
};

// The step of a 16.16 rate: its integer part, 0 counting as 1. Negative
// rates are refused (answer 0).
int32_t SamplingStep(int32_t rate);

// The mask block: every step-th value of every step-th row, packed.
TBlockStatus GetMaskBlock(const LfRect16& rect, int32_t rate, const TByteView& mask, TBlockBuffer& buffer,
                          TBlockLayout& out);

// Writes a delivered output block back into `target` (red, green, blue; the
// alpha byte stays unless plane 3 was delivered). With `autoMask` and a
// mask, each written pixel is then blended with the same pixel of
// `original`: mask 255 keeps the filtered pixel, 0 gives the unfiltered one.
void StoreOutput(const TBlockLayout& block, const TPixelView& target, const TPixelView& original, const TByteView* mask,
                 bool autoMask);

}  // namespace lf
