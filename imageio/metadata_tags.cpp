#include "imageio/metadata_tags.h"

#include <algorithm>
#include <cstring>

#include "imageio/byteorder.h"

namespace {

// A read-only stream over a byte vector that may change between reads (its
// size and place are taken at each call, never kept).
class TVectorReadStream final : public TStream {
 public:
  explicit TVectorReadStream(const std::vector<uint8_t>& data) : data_(data) {}
  int64_t GetSize() override { return int64_t(data_.size()); }
  void SetSize(int64_t) override {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t size = GetSize();
    const int64_t n = std::clamp<int64_t>(std::min(count, size - pos_), 0, size);
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, size_t(n));
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : GetSize();
    pos_ = std::max<int64_t>(0, base + offset);
    return pos_;
  }

 private:
  const std::vector<uint8_t>& data_;
  int64_t pos_ = 0;
};

}  // namespace

TIETagsHandler::TIETagsHandler() : stream_(std::make_unique<TVectorReadStream>(Data)) {}

TIETagsHandler::~TIETagsHandler() = default;

TIETagsHandler::TIETagsHandler(const TIETagsHandler& source)
    : Data(source.Data), entries_(source.entries_), stream_(std::make_unique<TVectorReadStream>(Data)) {}

TIETagsHandler& TIETagsHandler::operator=(const TIETagsHandler& source) {
  if (this != &source) {
    Data = source.Data;
    entries_ = source.entries_;
  }
  return *this;
}

void TIETagsHandler::ReadTags() {
  entries_.clear();
  if (Data.size() < 2) return;
  const size_t count = GetLe16(Data.data());
  const size_t held = std::min(count, (Data.size() - 2) / 12);
  entries_.assign(Data.begin() + 2, Data.begin() + 2 + static_cast<std::ptrdiff_t>(held * 12));
}
