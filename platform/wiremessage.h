#pragma once
// The small binary messages this program exchanges with the processes it
// runs (the plug-in helper, the worker): a 32-bit type, a 32-bit payload
// length and the payload, all little-endian. Payload fields are read with
// bounds checks: a short or malformed message reads as zeros, and its
// reader is no longer ok(), so that the message is refused.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lf::wire {

// The type and the length before every payload.
inline constexpr size_t kHeaderBytes = 8;

class Writer {
 public:
  Writer& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
  Writer& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
  Writer& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
  Writer& I32(int32_t v) { return U32(uint32_t(v)); }
  Writer& I64(int64_t v) { return U64(uint64_t(v)); }
  Writer& F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return U64(bits);
  }
  Writer& Str(const std::string& s) {
    U32(uint32_t(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  const std::vector<uint8_t>& Payload() const { return bytes_; }
  // The framed message: type, length, payload.
  std::vector<uint8_t> Frame(uint32_t type) const {
    Writer w;
    w.U32(type).U32(uint32_t(bytes_.size()));
    std::vector<uint8_t> out = std::move(w.bytes_);
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}
  bool ok() const { return ok_; }
  uint8_t U8() {
    if (!Need(1)) return 0;
    return p_[at_++];
  }
  uint16_t U16() {
    const uint16_t lo = U8();
    return uint16_t(lo | (uint16_t(U8()) << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (uint32_t(U16()) << 16);
  }
  uint64_t U64() {
    const uint64_t lo = U32();
    return lo | (uint64_t(U32()) << 32);
  }
  int32_t I32() { return int32_t(U32()); }
  int64_t I64() { return int64_t(U64()); }
  double F64() {
    const uint64_t bits = U64();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string Str() {
    const uint32_t n = U32();
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(p_ + at_), n);
    at_ += n;
    return s;
  }
  bool Bytes(void* out, size_t n) {
    if (!Need(n)) return false;
    std::memcpy(out, p_ + at_, n);
    at_ += n;
    return true;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || n > n_ - at_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The type and the payload length of a frame that begins at `p` (at least
// kHeaderBytes long).
inline void ReadHeader(const uint8_t* p, uint32_t& type, uint32_t& length) {
  Reader rd(p, kHeaderBytes);
  type = rd.U32();
  length = rd.U32();
}

}  // namespace lf::wire
