/*
 * Reads the header at the stream's position, then walks the root heap, which runs from the
 * header's end to the end of the data. Each directory entry becomes a piece of the file that is
 * stored as text or size, noted by position for later reading, or walked in turn as a nested heap.
 * One walker serves the whole recursion, so its entry count and text budget bound the entire file,
 * not a single heap.
 */
#include "imageio/codecs/raw/rawciff.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"

namespace {

class CiffWalker {
 public:
  CiffWalker(TIEBoundedReader& in, bool bigEndian, TCiffContents& out) : in_(in), be_(bigEndian), out_(out) {}

  // The heap of `length` bytes at `start`, `depth` levels below the root.
  void Walk(int64_t start, int64_t length, int depth) {
    // Six bytes are the least a heap can have: a two-byte entry count and the four-byte directory
    // offset at its end. Comparing start with Size() - length avoids a sum that could overflow.
    if (depth > kCiffMaxDepth || length < 6 || start < 0 || start > in_.Size() - length) return;
    const int64_t end = start + length;
    if (!in_.SeekTo(end - 4)) return;
    const int64_t dir = start + U32();
    if (!in_.Ok() || dir < start || dir > end - 6 || !in_.SeekTo(dir)) return;
    const int count = std::min<int>(U16(), kCiffMaxEntries);
    for (int i = 0; i < count && in_.Ok(); ++i) {
      const int64_t entry = dir + 2 + 10 * int64_t(i);
      // Entries must end before the trailing offset. With start 26, length 100 and directory
      // offset 60, dir is 86 and the limit 122, so entries at 88, 98 and 108 fit and a fourth does
      // not.
      if (entry + 10 > end - 4 || ++visited_ > kCiffMaxTotalEntries) return;
      // Record may have moved the reader into a text or a nested heap, so every entry is sought
      // afresh.
      if (!in_.SeekTo(entry)) return;
      const uint16_t tag = U16();
      const uint32_t size = U32();
      const uint32_t offset = U32();
      if (!in_.Ok()) return;
      TCiffPiece data;
      // The top two bits tell where the value lies, the other fourteen its kind: 0x5810 is kind
      // 0x1810 held in the eight bytes after the tag.
      if ((tag & 0xC000) == 0x4000) {
        data = {entry + 2, 8};  // the value is in the entry itself
      } else {
        if (offset > uint64_t(length) || size > uint64_t(length) - offset) continue;  // outside the parent
        data = {start + offset, size};
      }
      Record(tag & 0x3FFF, data, start, length, depth);
    }
  }

 private:
  // A repeated text or size record replaces the earlier one, while maker records and JPEGs
  // accumulate.
  void Record(uint16_t kind, const TCiffPiece& data, int64_t start, int64_t length, int depth) {
    switch (kind) {
      case 0x0805:
        out_.Description = Text(data, nullptr);
        break;
      case 0x080A: {
        int64_t used = 0;
        out_.Make = Text(data, &used);
        // The model follows the make's zero byte: for "Canon", used is 6. A make without a zero
        // uses up the record and leaves the model empty.
        out_.Model = Text({data.Offset + used, data.Size - used}, nullptr);
        break;
      }
      case 0x080B:
        out_.Software = Text(data, nullptr);
        break;
      case 0x1810:
        if (data.Size >= 8 && in_.SeekTo(data.Offset)) {
          const int32_t w = int32_t(U32()), h = int32_t(U32());
          if (in_.Ok()) out_.ImageWidth = w, out_.ImageHeight = h, out_.HasImageSize = true;
        }
        break;
      case 0x102A:
        out_.MakerRecords.push_back({4, data});
        break;
      case 0x102D:
        out_.MakerRecords.push_back({1, data});
        break;
      case 0x2007:
      case 0x2008:
        out_.Jpegs.push_back(data);
        break;
      // Longer cycles, through a second heap, pass the test below and end at the depth limit.
      case 0x2800:
      case 0x2807:
      case 0x3000:
      case 0x3002:
      case 0x3003:
      case 0x3004:
      case 0x300A:
      case 0x300B:
        // A heap that is its own parent would be walked without end.
        if (data.Offset != start || data.Size != length) Walk(data.Offset, data.Size, depth + 1);
        break;
      default:
        break;
    }
  }

  // Bytes up to a zero byte or the record's end; *used counts the zero.
  // Thousands of text records over one block without a zero would read it
  // once for every record: all the texts together read at most the file.
  std::string Text(const TCiffPiece& data, int64_t* used) {
    std::string s;
    if (data.Size <= 0 || textBudget_ <= 0 || !in_.SeekTo(data.Offset)) return s;
    int64_t n = 0;
    std::array<uint8_t, 256> chunk{};
    while (n < data.Size && textBudget_ > 0) {
      const int64_t want = std::min({int64_t(chunk.size()), data.Size - n, textBudget_});
      if (!in_.Read(chunk.data(), want)) break;
      // The whole chunk is charged, even when the text ends early in it.
      textBudget_ -= want;
      const auto end = chunk.begin() + want, zero = std::find(chunk.begin(), end, uint8_t(0));
      s.append(chunk.begin(), zero);
      n += (zero - chunk.begin()) + (zero != end);
      if (zero != end) break;
    }
    if (used) *used = n;
    return s;
  }

  uint16_t U16() { return be_ ? in_.Be16() : in_.Le16(); }
  uint32_t U32() { return be_ ? in_.Be32() : in_.Le32(); }

  TIEBoundedReader& in_;
  bool be_;
  TCiffContents& out_;
  int visited_ = 0;
  // Initialized from in_, which must therefore stay declared above it.
  int64_t textBudget_ = in_.Size();
};

bool Walk(TStream& stream, TCiffContents& out) {
  TIEBoundedReader in(stream, -1, 8192);
  std::array<uint8_t, 14> head{};
  if (!in.Read(head.data(), 14)) return false;
  const uint16_t order = uint16_t(head[0] | head[1] << 8);
  if (order != 0x4949 && order != 0x4D4D && std::memcmp(head.data() + 6, "HEAPCCDR", 8) != 0) return false;
  const bool bigEndian = order == 0x4D4D;
  const int64_t headerLength = bigEndian ? GetBe32(head.data() + 2) : GetLe32(head.data() + 2);
  CiffWalker walker(in, bigEndian, out);
  // A header length beyond the data still counts as CIFF, with nothing filled.
  if (headerLength < in.Size()) walker.Walk(headerLength, in.Size() - headerLength, 0);
  return true;
}

}  // namespace

bool WalkCiffHeap(TStream& stream, TCiffContents& out) {
  const int64_t start = stream.Position();
  const bool ciff = Walk(stream, out);  // the reader leaves the stream where it stopped
  stream.SetPosition(start);
  return ciff;
}
