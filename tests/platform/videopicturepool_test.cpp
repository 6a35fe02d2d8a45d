// The picture buffers the video reader hands FFmpeg's decoders: laid out
// as the decoder needs them and zero when made, though never cleared.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ffmpeg/videopicturepool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Heap blocks of about `bytes` filled with a pattern and freed: a picture
// that took them again without clearing would show it.
void LeaveDirtyHeap(size_t bytes) {
  std::vector<void*> blocks;
  for (size_t size : {bytes / 4, bytes / 2, bytes, bytes + 4096}) {
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, size);
    blocks.push_back(block);
  }
  for (void* block : blocks) std::free(block);
}

TEST(VideoPicturePool, PicturesAreLaidOutForTheDecoderAndZero) {
  struct Case {
    AVPixelFormat format;
    int width, height;
  };
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, 97, 33},      // odd sizes, chroma halved both ways
      {AV_PIX_FMT_YUV411P, 200, 16},     // chroma a quarter as wide
      {AV_PIX_FMT_PAL8, 31, 7},          // a palette beside the rows
      {AV_PIX_FMT_MONOWHITE, 70, 9},     // a bit a pixel
      {AV_PIX_FMT_BGR24, 45, 12},        // three bytes a pixel
      {AV_PIX_FMT_YUV444P, 2500, 1000},  // planes large enough to be mapped
  };
  AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MJPEG));
  ASSERT_NE(context, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(av_get_pix_fmt_name(c.format));
    context->pix_fmt = c.format;
    LeaveDirtyHeap(size_t(c.width) * c.height);
    TVideoPicturePool pool;
    ASSERT_TRUE(pool.SetUp(context, c.format, c.width, c.height));
    EXPECT_TRUE(pool.Fits(c.format, c.width, c.height));
    EXPECT_FALSE(pool.Fits(c.format, c.width + 1, c.height));
    AVFrame* frame = av_frame_alloc();
    ASSERT_TRUE(pool.Get(frame));
    ASSERT_EQ(frame->extended_data, frame->data);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
    int rowBytes[4] = {};
    ASSERT_GE(av_image_fill_linesizes(rowBytes, c.format, c.width), 0);
    int64_t planeBytes = 0;
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
      SCOPED_TRACE(plane);
      const bool palette = plane == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL);
      const int rows = palette                      ? 1
                       : (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(c.height, desc->log2_chroma_h)
                                                    : c.height;
      const int64_t bytes = palette ? 1024 : int64_t(frame->linesize[plane]) * rows;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(frame->data[plane]) % kDecoderRowAlign, 0u);
      if (!palette) {
        EXPECT_EQ(frame->linesize[plane] % kDecoderRowAlign, 0);
        EXPECT_GE(frame->linesize[plane], rowBytes[plane]);
      }
      ASSERT_TRUE(frame->buf[plane]);
      EXPECT_GE(int64_t(frame->buf[plane]->size), bytes);
      const std::vector<uint8_t> zeros(size_t(bytes), 0);
      EXPECT_EQ(std::memcmp(frame->data[plane], zeros.data(), zeros.size()), 0);
      planeBytes += bytes;
    }
    // The planes keep their proportions (chroma rows a fixed part of luma's).
    if (c.format == AV_PIX_FMT_YUV420P) {
      EXPECT_EQ(frame->linesize[0], 2 * frame->linesize[1]);
    }
    EXPECT_GE(pool.PictureBytes(), planeBytes);
    av_frame_free(&frame);  // the buffers go back to the pool, freed with it
  }
  avcodec_free_context(&context);
}

}  // namespace
