#include "imageio/ioinit.h"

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
#include "processing/ieproc.h"

namespace {

// A PNG pasted from the clipboard is read by the PNG reader, as a file.
bool LoadClipboardPng(std::span<const uint8_t> data, TIEBitmap& bitmap) {
  TViruzIvIO io;
  io.SetAttachedIEBitmap(&bitmap);
  io.LoadFromBuffer(data.data(), int64_t(data.size()), ioPNG);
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
  ClipboardPngLoader = LoadClipboardPng;
  ColorManagementEnabled = false;
  QuantizerMethod = -1;
  NeuQuantQuality = -1;
}

void ViruzIvIOFinalization() {
  FreeFileFormatRegistry();
  ClipboardPngLoader = nullptr;
  TempDirectory.clear();
}
