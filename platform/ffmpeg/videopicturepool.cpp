#include "platform/ffmpeg/videopicturepool.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "platform/hugepagememory.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr size_t kAlign = size_t(kDecoderRowAlign);
// Decoders read and write a little past a plane's last row (FFmpeg's own
// pool pads each plane by 16 bytes and an alignment's worth).
constexpr size_t kPlanePadding = 16 + kAlign;
// A width stepped up this many times by the alignment has each plane's rows
// aligned even for formats of one bit a pixel.
constexpr int kAlignmentSteps = 64;
// Planes from this size on are mapped on their own in transparent huge
// pages: the decoder's first writes into an 8000 x 8000 picture otherwise
// take one page fault per 4 KiB, most of the rest of its time, and those
// into a 720p frame's luma (a first frame's planes are new memory) cost
// as much as its decoding on a virtual machine. A plane below
// kWholeHugePagesBelow is mapped in whole huge pages (most of it would
// otherwise lie in the part of one); a larger one at its own length.
constexpr size_t kMappedBlockSize = size_t(512) << 10;
constexpr size_t kWholeHugePagesBelow = size_t(4) << 20;

// The length a plane of `size` bytes is mapped at.
size_t MappedPlane(size_t size) { return size < kWholeHugePagesBelow ? lf::HugePageSpan(size) : size; }

// What a plane of `size` bytes holds in memory.
size_t PlaneMemory(size_t size) { return size >= kMappedBlockSize ? MappedPlane(size) : size + kAlign; }

void FreeBlock(void* block, uint8_t*) { std::free(block); }
void UnmapBlock(void* size, uint8_t* data) { lf::UnmapHugePageMemory(data, reinterpret_cast<size_t>(size)); }

// A zeroed buffer of `size` bytes aligned to kDecoderRowAlign, never
// cleared by us: a fresh mapping is zero, and calloc leaves memory fresh
// from the system as it is.
AVBufferRef* AllocZeroed(size_t size) {
  if (size > SIZE_MAX - kAlign) return nullptr;
  if (size >= kMappedBlockSize) {
    const size_t mapped = MappedPlane(size);
    void* m = lf::MapHugePageMemory(mapped);
    if (!m) return nullptr;
    AVBufferRef* buf =
        av_buffer_create(static_cast<uint8_t*>(m), size, &UnmapBlock, reinterpret_cast<void*>(mapped), 0);
    if (!buf) lf::UnmapHugePageMemory(m, mapped);
    return buf;
  }
  void* block = std::calloc(size + kAlign, 1);
  if (!block) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kAlign - 1) & ~uintptr_t(kAlign - 1);
  AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(start), size, &FreeBlock, block, 0);
  if (!buf) std::free(block);
  return buf;
}

}  // namespace

TVideoPicturePool::~TVideoPicturePool() { Release(); }

void TVideoPicturePool::Release() {
  for (AVBufferPool*& plane : planes_) av_buffer_pool_uninit(&plane);  // frees once its buffers come back
  std::fill(std::begin(linesize_), std::end(linesize_), 0);
  format_ = -1;
  width_ = height_ = 0;
  pictureBytes_ = 0;
}

bool TVideoPicturePool::SetUp(AVCodecContext* context, int format, int width, int height) {
  Release();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(format));
  if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || width <= 0 || height <= 0) return false;
  int w = width, h = height;
  int aligns[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &w, &h, aligns);
  int64_t align = kDecoderRowAlign;
  for (const int a : aligns) align = std::max<int64_t>(align, a);
  // The rows of every plane aligned as the decoder asks: the width is
  // widened until they are, never each plane's rows on their own (decoders
  // count on the planes' rows keeping their proportions).
  int linesize[4] = {};
  bool aligned = false;
  for (int64_t alignedW = (w + align - 1) / align * align, step = 0; !aligned && step < kAlignmentSteps;
       alignedW += align, ++step) {
    if (alignedW > INT_MAX / 8 || av_image_fill_linesizes(linesize, AVPixelFormat(format), int(alignedW)) < 0)
      return false;
    aligned = std::all_of(std::begin(linesize), std::end(linesize), [&](int l) { return l % align == 0; });
  }
  const ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  size_t sizes[4] = {};
  if (!aligned || av_image_fill_plane_sizes(sizes, AVPixelFormat(format), h, lines) < 0) return false;
  int64_t bytes = 0;
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    if (sizes[i] > size_t(INT_MAX) - kPlanePadding ||
        !(planes_[i] = av_buffer_pool_init(sizes[i] + kPlanePadding, &AllocZeroed))) {
      Release();
      return false;
    }
    linesize_[i] = linesize[i];
    bytes += int64_t(PlaneMemory(sizes[i] + kPlanePadding));
  }
  format_ = format;
  width_ = width;
  height_ = height;
  pictureBytes_ = bytes;
  return bytes > 0;
}

bool TVideoPicturePool::Get(AVFrame* frame) {
  for (int i = 0; i < 4 && planes_[i]; ++i) {
    frame->buf[i] = av_buffer_pool_get(planes_[i]);
    if (!frame->buf[i]) {
      for (AVBufferRef*& buf : frame->buf) av_buffer_unref(&buf);
      std::fill(std::begin(frame->data), std::end(frame->data), nullptr);
      return false;
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = linesize_[i];
  }
  frame->extended_data = frame->data;
  return true;
}
