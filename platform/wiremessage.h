#pragma once
// The bytes of a message between the editor and a worker process: numbers
// little-endian at their full width, texts as a 32-bit length and their
// bytes. The reader checks every field against what is left and fails for
// good at the first that does not fit, so a message cut short or written
// by another version is refused as a whole.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lf {

class TWireWriter {
 public:
  TWireWriter& U8(uint8_t v) { return Raw(&v, 1); }
  TWireWriter& I32(int32_t v) { return Raw(&v, 4); }
  TWireWriter& I64(int64_t v) { return Raw(&v, 8); }
  TWireWriter& F64(double v) { return Raw(&v, 8); }
  TWireWriter& Text(const std::string& v) {
    I32(int32_t(v.size()));
    return Raw(v.data(), v.size());
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  TWireWriter& Raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

class TWireReader {
 public:
  explicit TWireReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint8_t U8() { return Get<uint8_t>(); }
  int32_t I32() { return Get<int32_t>(); }
  int64_t I64() { return Get<int64_t>(); }
  double F64() { return Get<double>(); }
  std::string Text() {
    const int32_t size = I32();
    if (!ok_ || size < 0 || size_t(size) > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string v(reinterpret_cast<const char*>(bytes_.data() + at_), size_t(size));
    at_ += size_t(size);
    return v;
  }
  // Every field read fitted, and nothing is left over.
  bool Complete() const { return ok_ && at_ == bytes_.size(); }

 private:
  template <typename T>
  T Get() {
    T v{};
    if (!ok_ || sizeof(T) > bytes_.size() - at_) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace lf
