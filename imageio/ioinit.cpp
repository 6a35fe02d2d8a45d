#include "imageio/ioinit.h"

#include "imageio/codecs/jpeg/jpegfilt.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/formatregistry.h"
#include "imageio/lzwhooks.h"
#include "imageio/metadata_exif.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieprogress.h"

void ViruzIvIOInitialization() {
  // The LZW coders of lzwhooks.h: TIFF's is set here; GIF's sets its
  // hooks when it is linked in.
  TiffLzwDecoder = &TiffLzwDecode;
  TiffLzwEncoder = &TiffLzwEncode;
  JpegExifLoader = &LoadEXIFFromBuffer;
  TempDirectory.clear();  // the system's temporary folder
  BuildFileFormatRegistry();
  RowColorConverterHook = RowColorConverter;
  ColorManagementEnabled = false;
  QuantizerMethod = -1;
  NeuQuantQuality = -1;
}

void ViruzIvIOFinalization() {
  FreeFileFormatRegistry();
  TempDirectory.clear();
}
