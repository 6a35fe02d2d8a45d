#pragma once
// One metafile record's bytes with little-endian readers that never read
// outside it: a field beyond the record reads 0, and the players check a
// record's size against what it claims before they use a count.

#include <QPointF>
#include <QRectF>
#include <cstdint>
#include <cstring>
#include <span>

struct TMetafileRecord {
  const uint8_t* p = nullptr;
  size_t size = 0;

  bool Has(uint64_t offset, uint64_t count) const { return offset <= size && count <= size - offset; }
  uint16_t U16(size_t o) const { return Has(o, 2) ? uint16_t(p[o] | p[o + 1] << 8) : 0; }
  int16_t I16(size_t o) const { return int16_t(U16(o)); }
  uint32_t U32(size_t o) const {
    return Has(o, 4) ? uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 | uint32_t(p[o + 3]) << 24
                     : 0;
  }
  int32_t I32(size_t o) const { return int32_t(U32(o)); }
  float F32(size_t o) const {
    const uint32_t u = U32(o);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  std::span<const uint8_t> Bytes(uint64_t o, uint64_t n) const {
    return Has(o, n) ? std::span<const uint8_t>(p + o, size_t(n)) : std::span<const uint8_t>();
  }
  // Points and rectangles of 32-bit (EMF) fields.
  QPointF Point32(size_t o) const { return QPointF(I32(o), I32(o + 4)); }
  QRectF Rect32(size_t o) const { return QRectF(QPointF(I32(o), I32(o + 4)), QPointF(I32(o + 8), I32(o + 12))); }
  // COLORREF: red, green, blue bytes.
  uint32_t ColorRef(size_t o) const { return U32(o); }
};
