// PNG through the IO component: the glue between the component and
// ReadPngStream / WritePngStream, the content test, and the codec record.

#include <array>
#include <cstring>
#include <memory>

#include "imageio/codecs/codec.h"
#include "imageio/codecs/png/pngfilt.h"
#include "imageio/formatregistry.h"
#include "imageio/iocodeccontext.h"
#include "imagemodel/iemask.h"

// Only the first four signature bytes are compared, so a file whose later ones were altered still
// reaches the PNG reader, which can report that damage.
bool IsPngStream(const TIEProbeSource& src) {
  static constexpr uint8_t kSignature[4] = {0x89, 'P', 'N', 'G'};
  std::array<uint8_t, 8> head{};
  return src.Size() > 8 && src.ReadExact(0, head) && std::memcmp(head.data(), kSignature, 4) == 0;
}

namespace {

void ReadPngGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  if (preview) {
    // A preview fills the parameters without making a picture, and leaves the component's
    // background alone.
    ReadPngStream(stream, *io.WorkBitmap, *io.Params, progress, true);
    return;
  }
  // A file without a background chunk reports the component's colour.
  if (io.LoadingFromFile) io.Params->PNG_Background = TColor2TRGB(io.Background);
  ReadPngStream(stream, *io.WorkBitmap, *io.Params, progress, false);
  // Holds the file's colour if it had one, else whatever PNG_Background held before the read.
  io.SetBackground(TRGB2TColor(io.Params->PNG_Background));
}

void WritePngGlue(TIOCodecContext& io, TStream& stream, TIOProgressRecord& progress) {
  std::unique_ptr<TIEMask> alpha;
  if (io.WorkBitmap->HasAlphaChannel()) {
    alpha = std::make_unique<TIEMask>();
    io.WorkBitmap->GetAlphaChannel()->CopyToMask(*alpha);
    // WritePngStream ignores a mask marked Full, so the flag has to match the copied pixels before
    // the call.
    alpha->SyncFull();
  }
  WritePngStream(stream, *io.WorkBitmap, *io.Params, progress, alpha.get());
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern lets other sources refer to
// this record.
extern const TIECodec kPngCodec{
    .FileType = ioPNG,
    .Name = "Portable Network Graphics",
    .Extensions = "PNG",
    .DialogPage = iepPNG,
    .Probes = {{{70, &IsPngStream}}},
    .Read = &ReadPngGlue,
    .Write = &WritePngGlue,
    .KeepsPixelFormat = true,
    .KeepsAlpha = &AlwaysKeepsAlpha,
};
