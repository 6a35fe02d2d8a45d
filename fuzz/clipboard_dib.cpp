// Fuzzes the readers of blocks that other programs place on the clipboard:
// the packed DIB (and the BMP file it travels in) and the raw buffer
// record of the private format. Each must refuse what it cannot read
// without touching memory outside the block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imagemodel/iebitmap.h"
#include "imagemodel/iedib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> block(data, size);
  TIEBitmap bitmap;
  bitmap.SetLocation(ieInMemory);
  if (CopyDIBToIEBitmap(block, bitmap) != 0 && bitmap.IsEmpty()) __builtin_trap();
  const std::vector<uint8_t> dib = BMPFileToDIB(block);
  if (!dib.empty()) CopyDIBToIEBitmap(dib, bitmap);
  TIEBitmap raw;
  raw.SetLocation(ieInMemory);
  if (raw.LoadRawFromBuffer(data, int64_t(size), nullptr) && raw.IsEmpty()) __builtin_trap();
  return 0;
}
