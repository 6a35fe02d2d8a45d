#pragma once
// The picture buffers the video reader hands a decoder (through
// get_buffer2, platform/videofile.cpp): one pool a plane for the layout
// (pixel format and size) of the frames being decoded, made anew when the
// layout changes.
//
// A buffer is zero when made, as FFmpeg's own are (a damaged frame the
// decoder leaves partly unwritten shows no earlier contents of memory), but
// it is never cleared by us: a large plane is a fresh mapping (zero already,
// and marked for huge pages), a small one comes from calloc. FFmpeg's own
// pool writes zeros over every byte of a new buffer, a quarter of the time
// an 8000 x 8000 motion-JPEG frame takes to decode, in the one call a Cancel
// cannot cut.

#include <cstddef>
#include <cstdint>

// The widest memory alignment of FFmpeg's picture rows.
inline constexpr int64_t kDecoderRowAlign = 64;

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

class TVideoPicturePool {
 public:
  TVideoPicturePool() = default;
  ~TVideoPicturePool();
  TVideoPicturePool(const TVideoPicturePool&) = delete;
  TVideoPicturePool& operator=(const TVideoPicturePool&) = delete;

  // Lays the pool out for pictures of `format` and width x height as
  // `context`'s decoder needs them (rows and height aligned): false when
  // the format has no planes to lay out. Buffers of an earlier layout stay
  // valid until the decoder lets them go.
  bool SetUp(AVCodecContext* context, int format, int width, int height);
  bool Fits(int format, int width, int height) const {
    return format == format_ && width == width_ && height == height_;
  }
  // The bytes one picture of the layout takes (its planes, padded).
  int64_t PictureBytes() const { return pictureBytes_; }
  // Fills the picture's planes, rows and buffers (left empty): false when
  // memory runs out.
  bool Get(AVFrame* frame);
  // Lets the layout go: its buffers are freed as the decoder lets them go,
  // and the next picture sets a layout up again.
  void Release();

 private:
  AVBufferPool* planes_[4] = {};
  int linesize_[4] = {};
  int format_ = -1, width_ = 0, height_ = 0;
  int64_t pictureBytes_ = 0;
};
