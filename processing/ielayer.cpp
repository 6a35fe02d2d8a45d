/*
 * Holds the state of one image layer: which bitmap it shows and whether it frees it, how points
 * map between the view and its pixels, and how its settings become a byte record and come back.
 * Bitmap is the pointer the methods read, while ownedBitmap_ is non-null only when the layer must
 * free it, so code that changes one keeps the other in step. SaveToStream and LoadFromStream walk
 * the same fields in the same order; a field added to one must be added to the other and counted
 * in kLayerRecordFixedSize.
 */
#include "processing/ielayer.h"

#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "imagemodel/iestreams.h"
#include "processing/ieview.h"

TIEGUID NewLayerGUID() {
  // One engine per thread, seeded on that thread's first call, so concurrent callers share no
  // state and need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  TIEGUID g;
  for (size_t i = 0; i < g.size(); i += 8) {
    const uint64_t v = engine();
    std::memcpy(g.data() + i, &v, 8);
  }
  g[6] = uint8_t((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);  // variant
  return g;
}

TIELayer::TIELayer(TViruzIvView* owner, TIEBitmap* bitmap, bool useGiven) : Owner(owner), GUID(NewLayerGUID()) {
  if (useGiven) {
    ownedBitmap_.reset(bitmap);
  } else {
    auto fresh = std::make_unique<TIEBitmap>();
    // A null or empty template still leaves the layer owning a bitmap object, only with nothing
    // allocated in it.
    if (bitmap && !bitmap->IsEmpty()) {
      // Same size, format and storage as the template; a system-bitmap
      // template gives a memory buffer here, since the layer owns no
      // system bitmap of its own.
      fresh->SetLocation(ScratchLike(bitmap->Location));
      fresh->Allocate(bitmap->Width, bitmap->Height, bitmap->PixelFormat);
    }
    ownedBitmap_ = std::move(fresh);
  }
  Bitmap = ownedBitmap_.get();
  SetDefaults();
}

TIELayer::~TIELayer() = default;

// Ownership stays as it was: an owning layer takes over the new bitmap, a borrowing one goes on
// borrowing. Passing nullptr to an owning layer frees its bitmap and ends ownership, so a bitmap
// set afterwards is only borrowed.
void TIELayer::SetBitmap(TIEBitmap* bitmap) {
  // Without this test, resetting ownedBitmap_ to the pointer it already holds would free the
  // bitmap still in use.
  if (bitmap == Bitmap) return;
  if (ownedBitmap_) ownedBitmap_.reset(bitmap);
  Bitmap = bitmap;
}

void TIELayer::BorrowBitmap(TIEBitmap* bitmap) {
  if (ownedBitmap_.get() == bitmap)
    (void)ownedBitmap_.release();
  else
    ownedBitmap_.reset();
  Bitmap = bitmap;
}

// Does not touch GUID, Owner, the bitmap, Name or the two resample filter fields. Width and Height
// of 0 mean that the size follows the bitmap.
void TIELayer::SetDefaults() {
  Width = 0;
  Height = 0;
  Visible = true;
  ShowBox = true;
  Opacity = 255;
  PosX = 0;
  PosY = 0;
  ScreenRect = TRect{};
  ClipToBackground = false;
  ResizeLocked = false;
  Selectable = true;
  Magnifier = TIEMagnifier{};
  BlendOperation = ieboCopy;
  DataBlock.reset();
  ActsAsMask = false;
  DrawGeometry.fill(0);
  Corners.fill(TPoint{});
  DimOutside = false;
  RotateCenterX = 0.5;
  RotateCenterY = 0.5;
  SetRotate(0);
}

void TIELayer::Assign(TIELayer& source) {
  if (&source == this) return;
  AssignSettings(source);
  if (Bitmap && source.Bitmap) Bitmap->Assign(source.Bitmap);
}

void TIELayer::SwapBitmap(TIELayer& other) {
  // A borrowed bitmap must not end up in the other layer's ownedBitmap_, which would free it, so
  // the call does nothing unless both layers own theirs.
  if (!OwnsBitmap() || !other.OwnsBitmap()) return;
  std::swap(ownedBitmap_, other.ownedBitmap_);
  std::swap(Bitmap, other.Bitmap);
}

void TIELayer::AssignSettings(const TIELayer& source) {
  if (&source == this) return;
  Width = source.Width;
  Height = source.Height;
  Visible = source.Visible;
  ShowBox = source.ShowBox;
  Selectable = source.Selectable;
  Opacity = source.Opacity;
  PosX = source.PosX;
  PosY = source.PosY;
  ScreenRect = source.ScreenRect;
  ClipToBackground = source.ClipToBackground;
  ResizeLocked = source.ResizeLocked;
  Magnifier = source.Magnifier;
  BlendOperation = source.BlendOperation;
  DataBlock = source.DataBlock;
  ResampleFilter = source.ResampleFilter;
  UseResampleFilter = source.UseResampleFilter;
  Name = source.Name;
  ActsAsMask = source.ActsAsMask;
  DimOutside = source.DimOutside;
}

// A Width of 0 stands for the bitmap's own width: with a 640-pixel bitmap, 0 gives 640 and 320
// gives 320. Without a bitmap the answer is 0.
int32_t TIELayer::GetWidth() const { return Width != 0 ? Width : (Bitmap ? Bitmap->Width : 0); }
int32_t TIELayer::GetHeight() const { return Height != 0 ? Height : (Bitmap ? Bitmap->Height : 0); }

// The 9.2e18 bound keeps the cast to int64_t in range. 720 and -360 become 0, while 450 stays 450
// and is not reduced to 90.
void TIELayer::SetRotate(double angle) {
  // Whole turns are no rotation; any other angle is kept as given.
  if (std::trunc(angle) == angle && std::fabs(angle) < 9.2e18 && int64_t(angle) % 360 == 0)
    Rotate = 0.0;
  else
    Rotate = angle;
}

namespace {

TViruzIvView& OwnerView(TViruzIvView* owner) {
  if (!owner) throw std::logic_error("Invalid class typecast");
  return *owner;
}

// Trunc(a x b / c) in 64 bits; 0 when c is 0.
int32_t ScaleTrunc(int64_t a, int64_t b, int64_t c) { return c == 0 ? 0 : int32_t(a * b / c); }

}  // namespace

// Removes the layer's zoomed offset, lets the view undo its own mapping, then scales from display
// width to bitmap width. With a 640-pixel bitmap shown 320 wide, 50 from the view becomes 50 * 640
// / 320 = 100. Nothing is clamped here, so a point beside the layer can give a column outside the
// bitmap.
int32_t TIELayer::ScreenToBitmapX(int32_t x) const {
  const TViruzIvView& v = OwnerView(Owner);
  const int32_t w = GetWidth();
  if (w == 0) return 0;
  const int32_t i = v.XScr2Bmp(x - int32_t(std::trunc(PosX * v.GetZoomX())));
  return ScaleTrunc(i, Bitmap ? Bitmap->Width : 0, w);
}
int32_t TIELayer::ScreenToBitmapY(int32_t y) const {
  const TViruzIvView& v = OwnerView(Owner);
  const int32_t h = GetHeight();
  if (h == 0) return 0;
  const int32_t i = v.YScr2Bmp(y - int32_t(std::trunc(PosY * v.GetZoomY())));
  return ScaleTrunc(i, Bitmap ? Bitmap->Height : 0, h);
}
// Runs the steps of ScreenToBitmapX backwards, but truncation loses detail: for a 640-pixel bitmap
// shown 320 wide, column 101 scales to 50, which scales back to 100.
int32_t TIELayer::BitmapToScreenX(int32_t x) const {
  const TViruzIvView& v = OwnerView(Owner);
  const int32_t bw = Bitmap ? Bitmap->Width : 0;
  return v.XBmp2Scr(ScaleTrunc(GetWidth(), x, bw)) + int32_t(std::trunc(PosX * v.GetZoomX()));
}
int32_t TIELayer::BitmapToScreenY(int32_t y) const {
  const TViruzIvView& v = OwnerView(Owner);
  const int32_t bh = Bitmap ? Bitmap->Height : 0;
  return v.YBmp2Scr(ScaleTrunc(GetHeight(), y, bh)) + int32_t(std::trunc(PosY * v.GetZoomY()));
}

// --- the layer record ---

namespace {

// Appends little-endian fields to a byte vector.
class RecordWriter {
 public:
  std::vector<uint8_t> bytes;
  void U8(uint8_t v) { bytes.push_back(v); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  // Shifting out the bytes makes the order independent of the machine: 258 is written as 2, 1, 0,
  // 0.
  void I32(int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) U8(uint8_t(u >> (8 * i)));
  }
  void F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) U8(uint8_t(u >> (8 * i)));
  }
  void Raw(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
  void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
};

// Reads little-endian fields from a bounded block; every read past the end
// sets `failed` and yields zeros.
class RecordReader {
 public:
  RecordReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool failed = false;
  size_t pos = 0;
  const uint8_t* Take(size_t n) {
    // Comparing with the remaining size avoids the overflow that pos + n could have for a huge n.
    // A failure is sticky, so a caller can read every field and test the flag once at the end.
    if (failed || n > size_ - pos) {
      failed = true;
      return nullptr;
    }
    const uint8_t* p = data_ + pos;
    pos += n;
    return p;
  }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? *p : 0;
  }
  bool Bool() { return U8() != 0; }
  int32_t I32() {
    const uint8_t* p = Take(4);
    if (!p) return 0;
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  }
  double F64() {
    const uint8_t* p = Take(8);
    if (!p) return 0;
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
    double v;
    std::memcpy(&v, &u, 8);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

// Builds the whole record in memory and writes it in one call, so the name check throws before the
// stream is touched.
void TIELayer::SaveToStream(TStream& stream) const {
  RecordWriter w;
  w.I32(0);  // length, patched below
  w.Raw(GUID.data(), GUID.size());
  w.I32(Width);
  w.I32(Height);
  w.Bool(Visible);
  w.Bool(ShowBox);
  w.Bool(Selectable);
  w.I32(Opacity);
  w.I32(PosX);
  w.I32(PosY);
  w.I32(ScreenRect.Left);
  w.I32(ScreenRect.Top);
  w.I32(ScreenRect.Right);
  w.I32(ScreenRect.Bottom);
  w.Bool(ClipToBackground);
  w.Bool(ResizeLocked);
  // The magnifier as laid out in memory: flag, padding, factor, shape,
  // source, padding.
  w.Bool(Magnifier.Enabled);
  w.Zeros(7);
  w.F64(Magnifier.Factor);
  w.U8(Magnifier.Shape);
  w.U8(Magnifier.Source);
  w.Zeros(6);
  w.U8(BlendOperation);
  // The data block is shared by reference and never leaves the process:
  // its four bytes are written as zero and ignored when read.
  w.I32(0);
  w.U8(ResampleFilter);
  w.Bool(UseResampleFilter);
  // Keeps the total, 122 fixed bytes plus the name, within the signed 32-bit length field.
  if (Name.size() > size_t(INT32_MAX) - kLayerRecordFixedSize) throw EStreamError("Stream write error");
  w.I32(int32_t(Name.size()));
  w.Raw(reinterpret_cast<const uint8_t*>(Name.data()), Name.size());
  w.Bool(ActsAsMask);
  w.Bool(DimOutside);
  w.F64(Rotate);
  w.F64(RotateCenterX);
  w.F64(RotateCenterY);
  // The length counts its own four bytes: a five-character name gives 127.
  const int32_t length = int32_t(w.bytes.size());
  for (int i = 0; i < 4; ++i) w.bytes[size_t(i)] = uint8_t(uint32_t(length) >> (8 * i));
  stream.WriteBuffer(w.bytes.data(), int64_t(w.bytes.size()));
}

bool PeekLayerRecordHeader(TStream& stream, int32_t& length, TIEGUID& guid) {
  const int64_t start = stream.Position();
  uint8_t header[kLayerRecordHeaderSize];
  const int64_t got = stream.Read(header, sizeof header);
  // Restored even after a short read, so a caller can go on to read the record from its start.
  stream.SetPosition(start);
  if (got != int64_t(sizeof header)) return false;
  length =
      int32_t(uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24);
  std::memcpy(guid.data(), header + 4, guid.size());
  return true;
}

bool TIELayer::LoadFromStream(TStream& stream) {
  const int64_t start = stream.Position();
  int32_t length = 0;
  TIEGUID guid;
  if (!PeekLayerRecordHeader(stream, length, guid)) return false;
  // The record's own length decides how much is read, so it is checked
  // against the fixed size and the bytes the stream still holds.
  if (length < kLayerRecordFixedSize || length > stream.Size() - start) return false;
  std::vector<uint8_t> block(static_cast<size_t>(length));
  if (stream.Read(block.data(), length) != length) return false;

  RecordReader r(block.data(), block.size());
  // Steps over the length and identifier, which the peek has already decoded.
  r.Take(kLayerRecordHeaderSize);
  TIELayer& l = *this;
  const int32_t width = r.I32();
  const int32_t height = r.I32();
  const bool visible = r.Bool();
  const bool showBox = r.Bool();
  const bool selectable = r.Bool();
  const int32_t opacity = r.I32();
  const int32_t posX = r.I32();
  const int32_t posY = r.I32();
  TRect screen;
  screen.Left = r.I32();
  screen.Top = r.I32();
  screen.Right = r.I32();
  screen.Bottom = r.I32();
  const bool clip = r.Bool();
  const bool locked = r.Bool();
  TIEMagnifier mag;
  mag.Enabled = r.Bool();
  // Matches the padding written by SaveToStream; the magnifier takes 1 + 7 + 8 + 1 + 1 + 6 = 24
  // bytes.
  r.Take(7);
  mag.Factor = r.F64();
  mag.Shape = r.U8();
  mag.Source = r.U8();
  r.Take(6);
  const uint8_t blend = r.U8();
  r.I32();  // data block reference: not restored
  const uint8_t filter = r.U8();
  const bool useFilter = r.Bool();
  const int32_t nameLength = r.I32();
  std::string name;
  // A negative length would turn into an enormous size_t in the next step.
  if (nameLength < 0) return false;
  if (const uint8_t* p = r.Take(size_t(nameLength))) name.assign(reinterpret_cast<const char*>(p), size_t(nameLength));
  const bool actsAsMask = r.Bool();
  const bool dimOutside = r.Bool();
  const double rotate = r.F64();
  const double centerX = r.F64();
  const double centerY = r.F64();
  // The fields must use up the block exactly: a length of 130 with a five-character name consumes
  // only 127 bytes and is refused.
  if (r.failed || r.pos != block.size()) return false;

  // Assignment starts only after all checks have passed. Owner, Bitmap, DataBlock, DrawGeometry
  // and Corners keep what they held.
  l.GUID = guid;
  l.Width = width;
  l.Height = height;
  l.Visible = visible;
  l.ShowBox = showBox;
  l.Selectable = selectable;
  l.Opacity = opacity;
  l.PosX = posX;
  l.PosY = posY;
  l.ScreenRect = screen;
  l.ClipToBackground = clip;
  l.ResizeLocked = locked;
  l.Magnifier = mag;
  l.BlendOperation = TIEBlendOperation(blend);
  l.ResampleFilter = TResampleFilter(filter);
  l.UseResampleFilter = useFilter;
  l.Name = std::move(name);
  l.ActsAsMask = actsAsMask;
  l.DimOutside = dimOutside;
  // Stored directly rather than through SetRotate, so the angle comes back exactly as recorded.
  l.Rotate = rotate;
  l.RotateCenterX = centerX;
  l.RotateCenterY = centerY;
  return true;
}
