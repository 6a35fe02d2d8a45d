#include "imageio/ioinit.h"

#include "imageio/codecs/gif/giflzw.h"
#include "imageio/formatregistry.h"
#include "imageio/lzwhooks.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieprogress.h"

void ViruzIvIOInitialization() {
  // The LZW coders set their hooks (lzwhooks.h) when they are linked in.
  TempDirectory.clear();  // the system's temporary folder
  GifLzwDecoder = &GifLzwDecode;
  GifLzwEncoder = &GifLzwEncode;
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
