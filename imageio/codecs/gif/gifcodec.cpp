// GIF through the IO component: the glue between the component and
// ReadGifComposed / ReadGif / WriteGif, the LZW hooks, and the codec
// record. The content test (IsGifStream) lives with the other signatures.

#include <atomic>
#include <memory>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/gif/giffilt.h"
#include "imageio/codecs/gif/giflzw.h"
#include "imageio/formatprobes.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imageio/lzwhooks.h"
#include "imagemodel/iehelpers.h"

namespace {

// The coder is linked in with its codec, so the hooks are set before any
// GIF is read or written; this is the one place that sets them.
const bool kHooksSet = [] {
  GifLzwDecoder = &GifLzwDecode;
  GifLzwEncoder = &GifLzwEncode;
  return true;
}();

void ReadGifGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  TIOParamsVals& params = *io.Params;
  if (preview) {
    int32_t count = 0;
    std::unique_ptr<TIEMask> mask;
    ReadGif(stream, *io.WorkBitmap, count, params, progress, true, mask, true);
    return;
  }
  ReadGifComposed(stream, *io.WorkBitmap, params, progress);
  io.SetBackground(TRGB2TColor(params.GIF_FlagTranspColor ? params.GIF_TranspColor : params.GIF_Background));
}

void WriteGifGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  WriteGif(stream, *io.WorkBitmap, *io.Params, progress);
}

// The frames of the GIF at the stream's position (0 when it is no GIF),
// counted by a parameters-only read that walks every block.
int32_t GifImageCount(TStream& stream) {
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  TIOParamsVals params;
  TIEBitmap bitmap;
  std::unique_ptr<TIEMask> mask;
  int32_t count = 0;
  ReadGif(stream, bitmap, count, params, progress, true, mask, true);
  return count;
}

bool GifCoderAvailable(bool write) {
  (void)kHooksSet;
  return write ? GifLzwEncoder != nullptr : GifLzwDecoder != nullptr;
}

}  // namespace

extern const TIECodec kGifCodec{
    .FileType = ioGIF,
    .Name = "CompuServe Bitmap",
    .Extensions = "GIF",
    .DialogPage = iepGIF,
    .Probes = {{{20, &IsGifStream}}},
    .Read = &ReadGifGlue,
    .Write = &WriteGifGlue,
    .KeepsPixelFormat = true,
    // Pixels below full opacity take the transparent index.
    .KeepsAlpha = &AlwaysKeepsAlpha,
    .Available = &GifCoderAvailable,
    // A walk over the blocks, in proportion to the file's bytes: not stopped.
    .ImageCount = [](TStream& stream, const std::atomic<bool>*) { return GifImageCount(stream); },
};
