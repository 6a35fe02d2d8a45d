/*
 * Converts between a byte buffer of annotation records and the marks in Objects. Loading walks the
 * records in order: an attributes record opens a mark, the named blocks after it are gathered in a
 * TNamedBlocks, and FinishMark joins the two once the next attributes record or the end is
 * reached. Saving writes the same layout through TBlockWriter, so the offsets and block names on
 * both sides must change together. Pictures pass through the AnnotDibReader and AnnotDibWriter
 * hooks, and font heights are rescaled by the screen resolution on loading.
 */
#include "imageio/metadata_annot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imageio/boundedreader.h"
#include "imageio/byteorder.h"
#include "imageio/ioparams.h"
#include "imagemodel/iestreams.h"

TIEImagingObject::TIEImagingObject(const TIEImagingObject& other)
    : Attributes(other.Attributes), Points(other.Points), Text(other.Text) {
  // The bitmap is held by a unique_ptr, so each copy gets its own through Assign; a mark without a
  // picture stays without one.
  if (other.Bitmap) {
    Bitmap = std::make_unique<TIEBitmap>();
    Bitmap->Assign(other.Bitmap.get());
  }
}

TIEImagingObject& TIEImagingObject::operator=(const TIEImagingObject& other) {
  if (this != &other) {
    // The full copy is made first, so an exception while copying leaves this object as it was.
    TIEImagingObject copy(other);
    Attributes = copy.Attributes;
    Points = std::move(copy.Points);
    Text = std::move(copy.Text);
    Bitmap = std::move(copy.Bitmap);
  }
  return *this;
}

int32_t TIEImagingObject::MarkType() const { return static_cast<int32_t>(GetLe32(Attributes.data())); }

// --- the annotation block ---

namespace {

constexpr uint32_t kDefaultBlock = 2;
constexpr uint32_t kMarkAttributes = 5;
constexpr uint32_t kMarkBlock = 6;
constexpr size_t kNameSize = 8;
constexpr size_t kRotationSize = 56;
constexpr size_t kTextHeaderSize = 16;
constexpr size_t kFontHeightAt = 48;

// The named blocks read for one mark (or for all, by default).
struct TNamedBlocks {
  std::vector<TPoint> points;
  bool hasPoints = false;
  std::vector<uint8_t> text;  // the whole "OiAnText" block
  std::vector<uint8_t> dib;

  void Clear() { *this = TNamedBlocks(); }
};

std::string BlockName(const uint8_t* raw) {
  // A name that fills all eight bytes has no terminator, hence the bound beside the zero test.
  size_t n = 0;
  while (n < kNameSize && raw[n]) ++n;
  return std::string(reinterpret_cast<const char*>(raw), n);
}

// Reads one named block; false when it runs past the data.
bool ReadNamedBlock(TIEBoundedReader& in, bool sizeAfterCount, int32_t markType, TNamedBlocks& blocks) {
  uint8_t rawName[kNameSize];
  if (!in.Read(rawName, kNameSize)) return false;
  const uint32_t size = in.Le32();
  if (sizeAfterCount) in.Skip(4);
  // Checked before ReadBytes, so a size larger than the remaining data is refused before that many
  // bytes are asked for.
  if (!in.Ok() || int64_t(size) > in.Remaining()) return false;
  const std::vector<uint8_t> data = in.ReadBytes(size);
  if (!in.Ok()) return false;
  const std::string name = BlockName(rawName);
  // The mark type matters because the same block name holds a rotation record, not points, in an
  // embedded image.
  if (name == "OiAnoDat" && (markType == ieaoStraightLine || markType == ieaoFreehandLine)) {
    // Maximum count, count, then the points: the count is bounded by the block.
    if (data.size() < 8) return true;
    // Example: a 32-byte block stating 10 points has room for (32 - 8) / 8 = 3, so 3 are read.
    const uint64_t count = std::min<uint64_t>(GetLe32(data.data() + 4), (data.size() - 8) / 8);
    blocks.points.resize(size_t(count));
    for (size_t i = 0; i < count; ++i)
      blocks.points[i] = TPoint{int32_t(GetLe32(data.data() + 8 + 8 * i)), int32_t(GetLe32(data.data() + 12 + 8 * i))};
    blocks.hasPoints = true;
  } else if (name == "OiAnText") {
    blocks.text = data;
  } else if (name == "OiDIB") {
    blocks.dib = data;
  }
  // Blocks of other names also count as read: their data has been consumed, so the stream stands
  // at the next record.
  return true;
}

std::unique_ptr<TIEBitmap> BitmapOfDib(const std::vector<uint8_t>& dib) {
  if (!AnnotDibReader) return nullptr;
  auto bitmap = std::make_unique<TIEBitmap>();
  if (!AnnotDibReader(dib.data(), dib.size(), *bitmap) || bitmap->IsEmpty()) return nullptr;
  return bitmap;
}

void FinishMark(const std::array<uint8_t, TIEImagingObject::kAttributesSize>& attributes, const TNamedBlocks& blocks,
                std::vector<TIEImagingObject>& objects) {
  TIEImagingObject mark;
  mark.Attributes = attributes;
  const int32_t type = mark.MarkType();
  // Drops the zero-filled attributes that stand for "no mark yet", as before the first attributes
  // record or after one cut short.
  if (type <= 0) return;
  if (type == ieaoEmbeddedImage && !blocks.dib.empty()) mark.Bitmap = BitmapOfDib(blocks.dib);
  if ((type == ieaoStraightLine || type == ieaoFreehandLine) && blocks.hasPoints) mark.Points = blocks.points;
  if (type >= ieaoTypedText && type <= ieaoAttachANote && blocks.text.size() > kTextHeaderSize) {
    const auto* text = reinterpret_cast<const char*>(blocks.text.data() + kTextHeaderSize);
    // The length comes from the first zero byte, bounded by the block's end, so text without a
    // terminator is still read within the block.
    mark.Text.assign(text, strnlen(text, blocks.text.size() - kTextHeaderSize));
    // The font height was stated at the creation scale; a scale of 0 keeps it.
    const int32_t scale = int32_t(GetLe32(blocks.text.data() + 8));
    if (scale != 0 && ScreenDpiY != 0) {
      const int32_t height = int32_t(GetLe32(mark.Attributes.data() + kFontHeightAt));
      // Example: scale 1000, height 16 and 96 dpi give 72000 / 1000 * 16 / 96 = 12. The division
      // is in floating point and rounded only at the end.
      const double h = std::nearbyint(72000.0 / scale * height / ScreenDpiY);
      PutLe32(mark.Attributes.data() + kFontHeightAt, uint32_t(TruncToInt32(h)));
    }
  }
  objects.push_back(std::move(mark));
}

class TBlockWriter {
 public:
  void Word(uint32_t v) {
    uint8_t b[4];
    PutLe32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  // A named block of `recordType` holding `data`.
  void Named(uint32_t recordType, const char* name, const std::vector<uint8_t>& data) {
    Word(recordType);
    // The record size covers the eight name bytes and the four-byte data size, not the data
    // itself.
    Word(12);
    uint8_t n[kNameSize] = {};
    std::memcpy(n, name, std::min(std::strlen(name), kNameSize));
    Bytes(n, kNameSize);
    Word(uint32_t(data.size()));
    Bytes(data.data(), data.size());
  }
  void NamedText(uint32_t recordType, const char* name, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    Named(recordType, name, data);
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

void PutWord(std::vector<uint8_t>& v, uint32_t w) {
  uint8_t b[4];
  PutLe32(b, w);
  v.insert(v.end(), b, b + 4);
}

// The embedded picture as a packed DIB (no file header) stating 200 dpi.
std::vector<uint8_t> PackedDib(TIEBitmap& bitmap) {
  // The empty result still becomes an OiDIB block, of size 0, which FinishMark treats as no
  // picture.
  if (!AnnotDibWriter) return {};
  TIOParamsVals params;
  params.SetDpiX(200);
  params.SetDpiY(200);
  params.BitsPerSample = bitmap.PixelFormat == ie1g ? 1 : 8;
  params.SamplesPerPixel = bitmap.PixelFormat == ie1g ? 1 : 3;
  return AnnotDibWriter(bitmap, params);
}

}  // namespace

void TIEImagingAnnot::LoadFromBuffer(const uint8_t* buffer, size_t length) {
  Objects.clear();
  if (!buffer || length < 8) return;
  TIEMemStream stream(buffer, int64_t(std::min<size_t>(length, INT64_MAX)));
  TIEBoundedReader in(stream);
  in.Skip(4);
  // A size flag of 0: every named block has 4 more bytes after its size.
  const bool sizeAfterCount = in.Le32() == 0;
  std::array<uint8_t, TIEImagingObject::kAttributesSize> pending{};
  TNamedBlocks defaults, current;
  // Eight bytes are the type and size words that start each record; a shorter tail ends the loop.
  while (in.Ok() && in.Remaining() >= 8) {
    const uint32_t type = in.Le32();
    in.Skip(4);  // the record's size
    bool ok = true;
    if (type == kDefaultBlock) {
      ok = ReadNamedBlock(in, sizeAfterCount, GetLe32(pending.data()), defaults);
    } else if (type == kMarkAttributes) {
      // A mark's named blocks follow its attributes, so the previous mark is complete only here.
      // It must be stored before pending and current are reset for the new one.
      FinishMark(pending, current, Objects);
      current.Clear();
      pending.fill(0);
      ok = in.Read(pending.data(), pending.size());
      if (!ok) pending.fill(0);  // a record cut short is no mark
    } else if (type == kMarkBlock) {
      ok = ReadNamedBlock(in, sizeAfterCount, GetLe32(pending.data()), current);
    }
    if (!ok) break;
  }
  // No attributes record follows the last mark, so it is stored here. After a damaged named block
  // it keeps the blocks read before the damage.
  FinishMark(pending, current, Objects);
}

std::vector<uint8_t> TIEImagingAnnot::SaveToBuffer() const {
  if (Objects.empty()) return {};
  TBlockWriter out;
  out.Word(0);
  // A nonzero flag: LoadFromBuffer then expects no extra four bytes after each named block's size.
  out.Word(1);
  out.NamedText(kDefaultBlock, "OiGroup", "0");
  out.NamedText(kDefaultBlock, "OiIndex", "1");
  for (size_t k = 0; k < Objects.size(); ++k) {
    const TIEImagingObject& mark = Objects[k];
    out.Word(kMarkAttributes);
    out.Word(uint32_t(TIEImagingObject::kAttributesSize));
    out.Bytes(mark.Attributes.data(), mark.Attributes.size());
    const int32_t type = mark.MarkType();
    if (type == ieaoEmbeddedImage) {
      std::vector<uint8_t> rotation(kRotationSize, 0);
      const uint32_t words[6] = {
          1, 1000, uint32_t(ScreenDpiX), uint32_t(ScreenDpiY), uint32_t(ScreenDpiX), uint32_t(ScreenDpiY)};
      for (int i = 0; i < 6; ++i) PutLe32(rotation.data() + 4 * i, words[i]);
      out.Named(kMarkBlock, "OiAnoDat", rotation);
      if (mark.Bitmap) out.Named(kMarkBlock, "OiDIB", PackedDib(*mark.Bitmap));
    } else if (type == ieaoStraightLine || type == ieaoFreehandLine) {
      std::vector<uint8_t> points;
      // The count is written twice, as the maximum count and the actual count; the reader takes
      // the second.
      PutWord(points, uint32_t(mark.PointCount()));
      PutWord(points, uint32_t(mark.PointCount()));
      for (const TPoint& p : mark.Points) {
        PutWord(points, uint32_t(p.x));
        PutWord(points, uint32_t(p.y));
      }
      out.Named(kMarkBlock, "OiAnoDat", points);
    } else if (type >= ieaoTypedText && type <= ieaoAttachANote) {
      std::vector<uint8_t> text;
      PutWord(text, 0);
      PutWord(text, 1000);
      // At 96 dpi this is 72000 / 96 = 750, and loading at 96 dpi then scales by 72000 / 750 / 96
      // = 1, leaving the height unchanged. A 0 makes the loader skip the scaling.
      PutWord(text, uint32_t(ScreenDpiY > 0 ? 72000 / ScreenDpiY : 0));
      // The stated length leaves out the terminating zero added below, though the block's own size
      // includes it.
      PutWord(text, uint32_t(mark.Text.size()));
      text.insert(text.end(), mark.Text.begin(), mark.Text.end());
      text.push_back(0);
      out.Named(kMarkBlock, "OiAnText", text);
    }
    out.NamedText(kMarkBlock, "OiGroup", "0");
    out.NamedText(kMarkBlock, "OiIndex", std::to_string(k));
  }
  return out.Take();
}

TColor TIEImagingAnnot::AnnotColorToTColor(uint32_t colour) {
  // Swaps red and blue and drops the top byte: 0x00FF8000 has red 0xFF, green 0x80 and blue 0, and
  // becomes 0x000080FF.
  const uint32_t blue = colour & 0xFF, green = (colour >> 8) & 0xFF, red = (colour >> 16) & 0xFF;
  return TColor(red | green << 8 | blue << 16);
}
