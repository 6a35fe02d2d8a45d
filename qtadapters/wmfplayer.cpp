// The WMF record player: the 16-bit records of Windows metafiles onto a
// TMetafileCanvas. A metafile is played as a picture: its window (set by
// its own records, or the placeable header's box before they do) is
// mapped onto the whole picture, whatever mapping mode or viewport the
// records name, as a picture is always stretched to the frame it is shown
// in. Objects take the lowest free slot of the object table, also those
// this player does not draw with (palettes, regions), so that later
// indices still name the right object.

#include "qtadapters/metafileplayers.h"

#include <QString>
#include <set>
#include <vector>

#include "qtadapters/metafilecanvas.h"
#include "qtadapters/metafilerecord.h"

namespace {

// A rectangle given as bottom, right, top, left words from `at`.
QRectF BottomRightTopLeft(const TMetafileRecord& r, size_t at) {
  return QRectF(QPointF(r.I16(at + 6), r.I16(at + 4)), QPointF(r.I16(at + 2), r.I16(at)));
}

QPolygonF Points16(const TMetafileRecord& r, size_t at, uint64_t count) {
  QPolygonF pts;
  if (!r.Has(at, count * 4)) return pts;
  for (uint64_t i = 0; i < count; ++i) pts.append(QPointF(r.I16(size_t(at + 4 * i)), r.I16(size_t(at + 4 * i + 2))));
  return pts;
}

class TWmfPlayer {
 public:
  explicit TWmfPlayer(TMetafileCanvas& canvas) : c_(canvas) {}
  void Play(uint16_t function, const TMetafileRecord& r);

 private:
  // The lowest free slot of the object table: the freed slots are kept
  // in order, so that a table of thousands of objects is not searched
  // from its start for each new one.
  void Create(TGdiObject o) {
    uint32_t i = 0;
    if (!freed_.empty()) {
      i = *freed_.begin();
      freed_.erase(freed_.begin());
    } else {
      if (slots_ >= kMaxObjectHandle) return;  // a 16-bit count of entries
      i = slots_++;
    }
    c_.CreateObject(i, std::move(o));
  }
  void Delete(uint32_t i) {
    if (i < slots_ && c_.HasObject(i)) freed_.insert(i);
    c_.DeleteObject(i);
  }
  void Dib(const TMetafileRecord& r, size_t dibAt, QRectF src, QRectF dest, uint32_t rop, bool bottomUpSource);
  void Text(const TMetafileRecord& r, bool extended);

  TMetafileCanvas& c_;
  uint32_t slots_ = 0;  // slots ever taken
  std::set<uint32_t> freed_;
};

void TWmfPlayer::Dib(const TMetafileRecord& r, size_t dibAt, QRectF src, QRectF dest, uint32_t rop,
                     bool bottomUpSource) {
  if (!r.Has(dibAt, 40)) return;
  const TDibImage image = c_.Dib(r.Bytes(dibAt, r.size - dibAt), {});
  if (image.IsNull()) return;
  if (bottomUpSource) src.moveTop(image.Size.height() - src.y() - src.height());
  c_.Image(image, src, dest, rop);
}

void TWmfPlayer::Text(const TMetafileRecord& r, bool extended) {
  QPointF ref;
  uint64_t n = 0;
  size_t at = 0;
  uint32_t options = 0;
  QRectF rect;
  if (extended) {
    ref = QPointF(r.I16(8), r.I16(6));
    n = r.U16(10);
    options = r.U16(12);
    at = 14;
    if (options & 6) {
      rect = QRectF(QPointF(r.I16(14), r.I16(16)), QPointF(r.I16(18), r.I16(20)));
      at = 22;
    }
  } else {
    n = r.U16(6);
    at = 8;
    const size_t after = at + size_t((n + 1) & ~uint64_t(1));
    ref = QPointF(r.I16(after + 2), r.I16(after));
  }
  if (!r.Has(at, n)) return;
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(r.p + at), qsizetype(n));
  std::vector<double> dx;
  const size_t dxAt = at + size_t((n + 1) & ~uint64_t(1));
  if (extended && r.Has(dxAt, n * 2))
    for (uint64_t i = 0; i < n; ++i) dx.push_back(r.I16(size_t(dxAt + 2 * i)));
  c_.Text(ref, text, dx, options, (options & 6) ? &rect : nullptr);
}

void TWmfPlayer::Play(uint16_t function, const TMetafileRecord& r) {
  switch (function) {
    case 0x0201:
      c_.SetBkColor(GdiColor(r.U32(6)));
      break;
    case 0x0102:
      c_.SetBkMode(r.U16(6));
      break;
    case 0x0104:
      c_.SetRop2(r.U16(6));
      break;
    case 0x0106:
      c_.SetPolyFillMode(r.U16(6));
      break;
    case 0x0107:
      c_.SetStretchBltMode(r.U16(6));
      break;
    case 0x0209:
      c_.SetTextColor(GdiColor(r.U32(6)));
      break;
    case 0x012E:
      c_.SetTextAlign(r.U16(6));
      break;
    case 0x020B:
      c_.SetWindowOrg(r.I16(8), r.I16(6));
      break;
    case 0x020C:
      c_.SetWindowExt(r.I16(8), r.I16(6));
      break;
    case 0x020F:
      c_.OffsetWindowOrg(r.I16(8), r.I16(6));
      break;
    case 0x0410:
      c_.ScaleWindowExt(r.I16(12), r.I16(10), r.I16(8), r.I16(6));
      break;
    case 0x0213:
      c_.LineTo(QPointF(r.I16(8), r.I16(6)));
      break;
    case 0x0214:
      c_.MoveTo(QPointF(r.I16(8), r.I16(6)));
      break;
    case 0x0415:
      c_.ExcludeClipRect(BottomRightTopLeft(r, 6));
      break;
    case 0x0416:
      c_.IntersectClipRect(BottomRightTopLeft(r, 6));
      break;
    case 0x0817:
    case 0x0830:
    case 0x081A: {  // ARC, CHORD, PIE
      const QPointF end(r.I16(8), r.I16(6)), start(r.I16(12), r.I16(10));
      c_.Arc(BottomRightTopLeft(r, 14), start, end, function == 0x0817 ? 0 : function == 0x0830 ? 1 : 2);
      break;
    }
    case 0x0418:
      c_.Ellipse(BottomRightTopLeft(r, 6));
      break;
    case 0x041B:
      c_.Rectangle(BottomRightTopLeft(r, 6));
      break;
    case 0x061C:
      c_.RoundRect(BottomRightTopLeft(r, 10), QSizeF(r.I16(8), r.I16(6)));
      break;
    case 0x061D: {  // PATBLT
      const QRectF dest(r.I16(16), r.I16(14), r.I16(12), r.I16(10));
      static const QColor kBlack(Qt::black), kWhite(Qt::white);
      const uint32_t rop = r.U32(6);
      if (rop == 0x00000042)
        c_.FillRect(dest, &kBlack);
      else if (rop == 0x00FF0062)
        c_.FillRect(dest, &kWhite);
      else if (rop == 0x00F00021)
        c_.FillRect(dest, nullptr);
      break;
    }
    case 0x001E:
      c_.Save();
      break;
    case 0x0127:
      c_.Restore(r.I16(6));
      break;
    case 0x041F:
      c_.SetPixel(QPointF(r.I16(12), r.I16(10)), GdiColor(r.U32(6)));
      break;
    case 0x0521:
      Text(r, false);
      break;
    case 0x0A32:
      Text(r, true);
      break;
    case 0x0324:
    case 0x0325: {  // POLYGON, POLYLINE
      const QPolygonF pts = Points16(r, 8, r.U16(6));
      if (function == 0x0324)
        c_.Polygons({pts});
      else
        c_.Polyline(pts);
      break;
    }
    case 0x0538: {  // POLYPOLYGON
      const uint64_t n = r.U16(6);
      if (!r.Has(8, n * 2)) break;
      std::vector<QPolygonF> polys;
      size_t at = size_t(8 + n * 2);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t count = r.U16(size_t(8 + 2 * i));
        if (!r.Has(at, count * 4)) break;
        polys.push_back(Points16(r, at, count));
        at += size_t(count * 4);
      }
      c_.Polygons(polys);
      break;
    }
    case 0x012D:
      c_.SelectObject(r.U16(6));
      break;
    case 0x01F0:
      Delete(r.U16(6));
      break;
    case 0x02FA: {  // CREATEPENINDIRECT
      TGdiObject o;
      o.kind = TGdiObject::Pen;
      o.pen.Style = r.U16(6);
      o.pen.Width = r.I16(8);
      o.pen.Color = GdiColor(r.U32(12));
      Create(o);
      break;
    }
    case 0x02FC: {  // CREATEBRUSHINDIRECT
      TGdiObject o;
      o.kind = TGdiObject::Brush;
      const uint16_t style = r.U16(6);
      o.brush.Color = GdiColor(r.U32(8));
      o.brush.Null = style == 1;
      if (style == 2) o.brush.Hatch = r.U16(12);
      Create(o);
      break;
    }
    case 0x0142: {  // DIBCREATEPATTERNBRUSH
      Create(PatternBrush(r.Has(10, 40) ? c_.Dib(r.Bytes(10, r.size - 10), {}) : TDibImage{}));
      break;
    }
    case 0x02FB: {  // CREATEFONTINDIRECT
      TGdiObject o;
      o.kind = TGdiObject::Font;
      o.font.Height = r.I16(6);
      o.font.Escapement = r.I16(10);
      o.font.Weight = r.I16(14);
      o.font.Italic = r.Has(16, 1) && r.p[16];
      o.font.Underline = r.Has(17, 1) && r.p[17];
      o.font.StrikeOut = r.Has(18, 1) && r.p[18];
      for (size_t i = 24; i < 56 && r.Has(i, 1) && r.p[i]; ++i) o.font.Face += QChar(r.p[i]);
      Create(o);
      break;
    }
    case 0x00F7:
    case 0x01F9:
    case 0x06FF:
      Create(TGdiObject{});
      break;        // palette, pattern brush, region
    case 0x0940: {  // DIBBITBLT
      const bool noBitmap = r.size == 6 + 18;
      if (noBitmap) {
        const QRectF dest(r.I16(22), r.I16(20), r.I16(18), r.I16(16));
        if (r.U32(6) == 0x00F00021) c_.FillRect(dest, nullptr);
        break;
      }
      const QRectF dest(r.I16(20), r.I16(18), r.I16(16), r.I16(14));
      Dib(r, 22, QRectF(r.I16(12), r.I16(10), dest.width(), dest.height()), dest, r.U32(6), false);
      break;
    }
    case 0x0B41: {  // DIBSTRETCHBLT
      if (r.size == 6 + 22) break;
      Dib(r, 26, QRectF(r.I16(16), r.I16(14), r.I16(12), r.I16(10)), QRectF(r.I16(24), r.I16(22), r.I16(20), r.I16(18)),
          r.U32(6), false);
      break;
    }
    case 0x0F43:  // STRETCHDIB
      Dib(r, 28, QRectF(r.I16(18), r.I16(16), r.I16(14), r.I16(12)), QRectF(r.I16(26), r.I16(24), r.I16(22), r.I16(20)),
          r.U32(6), true);
      break;
    case 0x0D33: {  // SETDIBTODEV
      const QRectF src(r.I16(14), r.I16(12), r.I16(18), r.I16(16));
      Dib(r, 24, src, QRectF(r.I16(22), r.I16(20), src.width(), src.height()), 0x00CC0020, true);
      break;
    }
    default:
      break;  // palettes, escapes, regions, mapping mode and viewport
  }
}

}  // namespace

bool PlayWindowsMetafile(const TMetafile& metafile, QPainter& painter, const QTransform& bandTransform,
                         TMetafileDrawControl& control) {
  const std::span<const uint8_t> bytes = metafile.Records();
  TMetafileCanvas canvas(painter, bandTransform, 0, 0, &control);
  canvas.SetMapMode(8);
  canvas.SetWindowOrg(metafile.FrameLeft, metafile.FrameTop);
  canvas.SetWindowExt(metafile.FrameWidth, metafile.FrameHeight);
  canvas.SetViewportExt(metafile.Width, metafile.Height);
  TWmfPlayer player(canvas);
  // The chain was checked when the file was loaded: every record is at
  // least 6 bytes and inside the data.
  for (size_t at = 18; at + 6 <= bytes.size();) {
    const uint64_t words = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                           uint32_t(bytes[at + 3]) << 24;
    const TMetafileRecord r{bytes.data() + at, size_t(words * 2)};
    const uint16_t function = r.U16(4);
    if (function == 0 || canvas.Stopped()) break;
    player.Play(function, r);
    at += r.size;
  }
  return true;
}
