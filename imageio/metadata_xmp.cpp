#include "imageio/metadata_xmp.h"

#include <cstring>

#include "imageio/ioparams.h"

namespace {
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters and the zero byte
constexpr size_t kSignatureSize = sizeof(kXmpSignature);
// Only the first 24 characters are compared, so later variants of the
// namespace are still taken as XMP.
constexpr size_t kComparedCharacters = 24;
}  // namespace

const uint8_t* XMPPacketStart(const uint8_t* data, size_t length) {
  if (!data || length < 30 || std::memcmp(data, kXmpSignature, kComparedCharacters) != 0) return nullptr;
  const void* zero = std::memchr(data, 0, length);
  return zero ? static_cast<const uint8_t*>(zero) + 1 : nullptr;
}

bool LoadXMPFromMarker(const uint8_t* data, size_t length, TIOParamsVals& params) {
  const uint8_t* packet = XMPPacketStart(data, length);
  if (!packet) return false;
  params.XMP_Info.assign(reinterpret_cast<const char*>(packet), static_cast<size_t>(data + length - packet));
  return true;
}

std::vector<uint8_t> SaveXMPToMarker(const TIOParamsVals& params) {
  std::vector<uint8_t> out(kXmpSignature, kXmpSignature + kSignatureSize);
  out.insert(out.end(), params.XMP_Info.begin(), params.XMP_Info.end());
  return out;
}
