/*
 * Binds the BMP, PNG and JPEG routines into one table of read and write functions, looked up by
 * file type. The BMP and PNG glue passes the component's bitmap and parameters on and carries
 * alpha masks and the PNG background colour between the component and the codec routines.
 */
#include "imageio/iocodecs.h"

#include <memory>

#include "imageio/codecs/bmpfilt.h"
#include "imageio/codecs/pngfilt.h"
#include "imageio/iojpeg.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iemask.h"

namespace {

void ReadBmpGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  std::unique_ptr<TIEMask> alpha;
  // Parameters-only reads give the stream's size as the block size.
  const int64_t block = preview ? stream.Size() - stream.Position() : 0;
  // Alpha comes back as a separate mask, which is copied into the bitmap's alpha channel below;
  // with BMP_UseAlpha set the last argument is false.
  ReadBmp(stream, *io.WorkBitmap, block, *io.Params, progress, preview, false, alpha, !io.Params->BMP_UseAlpha);
  if (alpha && !preview) {
    if (TIEBitmap* a = io.WorkBitmap->GetAlphaChannel()) a->CopyFromMask(alpha.get());
  }
}

void WriteBmpGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress) {
  WriteBmp(stream, *io.WorkBitmap, *io.Params, io.Params->BMP_UseAlpha, progress);
}

void ReadPngGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress, bool preview) {
  if (preview) {
    ReadPngStream(stream, *io.WorkBitmap, *io.Params, progress, true);
    return;
  }
  // A file without a background chunk reports the component's colour.
  if (io.LoadingFromFile()) io.Params->PNG_Background = TColor2TRGB(io.GetBackground());
  ReadPngStream(stream, *io.WorkBitmap, *io.Params, progress, false);
  // Reached on full reads only, so a preview leaves the component's background colour as it was.
  io.SetBackground(TRGB2TColor(io.Params->PNG_Background));
}

void WritePngGlue(TViruzIvIO& io, TStream& stream, TIOProgressRecord& progress) {
  // Stays null for a bitmap without an alpha channel; otherwise the mask must outlive the write,
  // which gets a bare pointer to it.
  std::unique_ptr<TIEMask> alpha;
  if (io.WorkBitmap->HasAlphaChannel()) {
    alpha = std::make_unique<TIEMask>();
    io.WorkBitmap->GetAlphaChannel()->CopyToMask(*alpha);
    alpha->SyncFull();
  }
  WritePngStream(stream, *io.WorkBitmap, *io.Params, progress, alpha.get());
}

const TIEBuiltinCodec kCodecs[] = {
    {ioBMP, &ReadBmpGlue, &WriteBmpGlue, true},
    {ioPNG, &ReadPngGlue, &WritePngGlue, true},
    // The JPEG writer converts a copy itself and writes gray and CMYK
    // pictures as they stand.
    {ioJPEG, &ReadJpegGlue, &WriteJpegGlue, true},
};

}  // namespace

const TIEBuiltinCodec* FindBuiltinCodec(TIOFileType fileType) {
  for (const auto& c : kCodecs)
    if (c.FileType == fileType) return &c;
  return nullptr;
}
