#pragma once
// What the JPEG 2000 reader and writer share of their use of OpenJPEG: the
// library's objects freed by their owners, its messages silenced (failures
// come back through the abort flag), and the size of its stream buffer.

#include <openjpeg.h>

#include <memory>

inline constexpr OPJ_SIZE_T kJ2000StreamChunk = 64 << 10;

inline void J2000Quiet(const char*, void*) {}

inline void SilenceJ2000Codec(opj_codec_t* codec) {
  opj_set_info_handler(codec, J2000Quiet, nullptr);
  opj_set_warning_handler(codec, J2000Quiet, nullptr);
  opj_set_error_handler(codec, J2000Quiet, nullptr);
}

struct TJ2000CodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TJ2000StreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TJ2000ImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TJ2000CodecPtr = std::unique_ptr<opj_codec_t, TJ2000CodecFree>;
using TJ2000StreamPtr = std::unique_ptr<opj_stream_t, TJ2000StreamFree>;
using TJ2000ImagePtr = std::unique_ptr<opj_image_t, TJ2000ImageFree>;
