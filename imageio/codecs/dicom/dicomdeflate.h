#pragma once
// The deflated data set (transfer syntax 1.2.840.10008.1.2.1.99): inflated
// a piece at a time into memory charged to the load's budget, and walked
// as it grows so that a data set of far more elements than its file
// justifies is refused before it is inflated whole.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "imageio/codecs/dicom/dicomwalk.h"
#include "imageio/codecs/iezlib.h"
#include "platform/stream.h"

// The elements a walk of a deflated data set may take, from the file's
// bytes (kDicomFreeElements, kDicomElementsPerFileByte).
int64_t DeflatedElementAllowance(int64_t fileBytes);

// The inflated data set, read through a stream over the pieces it was
// inflated into: joined into one block it would be held twice meanwhile.
class TPieceStream : public TStream {
 public:
  void Append(const uint8_t* data, size_t count) {
    while (count > 0) {
      if (pieces_.empty() || pieces_.back().size() == kDicomInflatePiece) {
        pieces_.emplace_back();
        pieces_.back().reserve(kDicomInflatePiece);
      }
      std::vector<uint8_t>& last = pieces_.back();
      const size_t n = std::min(count, kDicomInflatePiece - last.size());
      last.insert(last.end(), data, data + n);
      data += n;
      count -= n;
      size_ += int64_t(n);
    }
  }
  // Bytes the pieces take, the last one whole.
  int64_t Capacity() const { return int64_t(pieces_.size() * kDicomInflatePiece); }

  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override {}
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Read(void* buffer, int64_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && pos_ < size_) {
      const std::vector<uint8_t>& piece = pieces_[size_t(pos_) / kDicomInflatePiece];
      const size_t at = size_t(pos_) % kDicomInflatePiece;
      const size_t n = size_t(std::min<int64_t>(count - done, int64_t(piece.size() - at)));
      std::memcpy(out + done, piece.data() + at, n);
      done += int64_t(n);
      pos_ += int64_t(n);
    }
    return done;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t target = origin == soBeginning ? offset : origin == soCurrent ? pos_ + offset : size_ + offset;
    pos_ = std::max<int64_t>(target, 0);
    return pos_;
  }

 private:
  std::vector<std::vector<uint8_t>> pieces_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// Inflates the data set the deflated transfer syntax stores (raw deflate,
// RFC 1951) a piece at a time. What it holds is charged to the load's
// budget as it grows: the pixel data the inflated header will claim are
// unknown until it is inflated, so the budget is the bound, and its
// refusal (reported by the budget as too large) ends the inflate. Past
// kDicomFreeInflatedBytes the data set must also stay within
// kDicomMaxInflatedPerDeflatedByte of its deflated bytes. Cancel is seen
// between pieces. `enough`, when given, is asked after each piece whether
// what is inflated suffices (the inflate then ends as Whole).
TZInflated InflateDataSet(const std::vector<uint8_t>& in, TPieceStream& out, TIEResourceCharge& charge,
                          const TIOProgressRecord& progress, bool& unjustified,
                          const std::function<bool()>& enough = {});

// Walks on through what is inflated of a data set so far, from the element
// the last walk could not finish (`place`), listing nothing; each element
// begun takes one of `elementsLeft`.
TWalk WalkOnInflated(TPieceStream& inflated, TDicomAttributes& a, int64_t& pixelLength,
                     const TIOProgressRecord& progress, bool untilFrames, TWalkPlace& place, int64_t& elementsLeft);
