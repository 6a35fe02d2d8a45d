#include "imageio/ioinit.h"

#include <atomic>
#include <cstring>
#include <span>

#include "imageio/byteorder.h"
#include "imageio/codecs/bmp/bmpfilt.h"
#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tiff/exifblock.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/formatregistry.h"
#include "imageio/lzwhooks.h"
#include "imageio/metadata_annot.h"
#include "imageio/rowcolorconverter.h"
#include "imageio/viruzivio.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"
#include "processing/ieproc.h"

namespace {

// Whether width x height is within the load's pixel limit of the
// component; reports the "too large" refusal when it is not.
bool WithinPixelLimit(TViruzIvIO& io, int64_t width, int64_t height) {
  std::atomic<bool> refused{false};
  TIOProgressRecord progress;
  progress.Aborting = &refused;
  progress.Reason = &io.AbortReason;
  TIEResourceBudget budget(io.Params->LoadLimits(), &progress);
  return budget.AllowPixels(width, height);
}

// A picture file pasted from the clipboard is read as a file is opened,
// by the PNG reader for a PNG and by the reader its content shows
// otherwise, under the load's budget. Its size is read from its header
// first and a picture past the pixel limit is refused as too large before
// any pixel is decoded (a reader's own checks of a claim against its data
// come later and give other reasons). A file read only in part loads the
// part read.
bool LoadClipboardFile(std::span<const uint8_t> data, bool png, TIEBitmap& bitmap, TIEAbortReason& reason) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&bitmap);
  if (const auto wait = ClipboardReadWait)
    io.OnProgress = [&io, wait](void*, int32_t) {
      if (wait()) io.Aborting = true;
    };
  TIEMemStream stream(data.data(), int64_t(data.size()));
  const TIOFileType type = png ? ioPNG : FindStreamFormat(stream);
  stream.SetPosition(0);
  // A PNG's sides are read from its first chunk, IHDR, at a fixed place:
  // the reader's parameters-only read already sets up its rows and refuses
  // a claim the data cannot hold before it gives the sides. Content of no
  // format read here goes to the load, which refuses it with its reason.
  if (type == ioPNG && data.size() >= 24 && std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
    if (!WithinPixelLimit(io, GetBe32(data.data() + 16), GetBe32(data.data() + 20))) io.Aborting = true;
  } else if (type != ioUnknown) {
    io.ParamsFromStreamFormat(stream, type);
    if (!io.Aborting && !WithinPixelLimit(io, io.Params->Width, io.Params->Height)) io.Aborting = true;
    stream.SetPosition(0);
  }
  if (!io.Aborting) io.LoadFromStreamFormat(stream, type);
  // The refusal's reason, or why a picture that loaded holds only part of
  // the file (a cut file), as File > Open tells it.
  reason.Set(io.AbortReason.Kind(), io.AbortReason.Text());
  return !io.Aborting;
}

}  // namespace

void ViruzIvIOInitialization() {
  // The LZW coders of lzwhooks.h: TIFF's is set here; GIF's codec sets
  // its own when it is linked in (codecs/gif/gifcodec.cpp).
  TiffLzwDecoder = &TiffLzwDecode;
  TiffLzwEncoder = &TiffLzwEncode;
  // The EXIF block reader (a TIFF structure) for the JPEG reader, and the
  // BMP codec's packed bitmaps for the embedded pictures of the TIFF
  // annotations (imageio/metadata_annot.cpp, which includes no codec).
  JpegExifLoader = &LoadEXIFFromBuffer;
  AnnotDibReader = &ReadPackedDib;
  AnnotDibWriter = &WritePackedDib;
  TempDirectory.clear();  // the system's temporary folder
  BuildFileFormatRegistry();
  RowColorConverterHook = RowColorConverter;
  ClipboardFileLoader = LoadClipboardFile;
  ColorManagementEnabled = false;
  QuantizerMethod = -1;
  NeuQuantQuality = -1;
}

void ViruzIvIOFinalization() {
  FreeFileFormatRegistry();
  ClipboardFileLoader = nullptr;
  TempDirectory.clear();
}
