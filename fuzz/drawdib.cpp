// Fuzzes the drawing of a packed device-independent bitmap (as it comes from
// the clipboard) into a DIB-section bitmap: the bytes are a 40-byte header,
// the colour table and the pixel rows; the last 8 bytes, when present,
// choose the source and destination rectangles.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "imagemodel/iedibbitmap.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 40) return 0;
  TBitmapInfoHeader h;
  h.biSize = Le32(data);
  h.biWidth = int32_t(Le32(data + 4));
  h.biHeight = int32_t(Le32(data + 8));
  h.biPlanes = Le16(data + 12);
  h.biBitCount = Le16(data + 14);
  h.biCompression = Le32(data + 16);
  h.biSizeImage = Le32(data + 20);
  h.biClrUsed = Le32(data + 32);
  size_t rest = size - 40;
  int8_t rect[8] = {0, 0, 17, 13, 0, 0, 4, 4};
  if (rest >= 8) {
    std::memcpy(rect, data + size - 8, 8);
    rest -= 8;
  }
  const uint8_t* p = data + 40;
  size_t colorCount = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : (size_t(1) << (h.biBitCount & 15))) : 0;
  colorCount = std::min(colorCount, rest / 4);
  std::vector<TRGBQuad> colors(colorCount);
  if (colorCount) std::memcpy(colors.data(), p, colorCount * 4);
  p += colorCount * 4;
  rest -= colorCount * 4;
  const std::span<const uint8_t> bits(p, rest);

  auto ctx = IEDrawDibOpen();
  for (TIEPixelFormat pf : {ie24RGB, ie1g}) {
    TIEDibbitmap dib;
    if (!dib.Allocate(17, 13, pf)) return 0;
    IEDrawDibDraw(ctx.get(), dib.DC.get(), rect[0], rect[1], rect[2], rect[3], h, colors, bits, rect[4], rect[5],
                  rect[6], rect[7], 0);
    IEDrawDibDraw(ctx.get(), dib.DC.get(), 0, 0, 17, 13, h, colors, bits, 0, 0, h.biWidth, h.biHeight, 0);
  }
  IEDrawDibClose(ctx);
  return 0;
}
