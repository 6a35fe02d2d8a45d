// The EMF record player: decodes the records that real files use and plays
// them onto a TMetafileCanvas. Records this player does not draw (palettes,
// colour management, EMF+ comments and the like) are skipped; the EMF+
// records of a dual file are skipped too, because such a file carries the
// same drawing as plain EMF records, which are played instead.

#include "qtadapters/metafileplayers.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <vector>

#include "qtadapters/metafilecanvas.h"
#include "qtadapters/metafilerecord.h"

namespace {

// `count` points from offset `at`: 16-bit or 32-bit pairs. Empty when the
// record is shorter than the count says.
QPolygonF Points(const TMetafileRecord& r, size_t at, uint64_t count, bool small) {
  const uint64_t size = small ? 4 : 8;
  QPolygonF pts;
  if (!r.Has(at, count * size) || count > uint64_t(kMaxPathPoints)) return pts;
  pts.reserve(qsizetype(count));
  for (uint64_t i = 0; i < count; ++i) {
    const size_t o = size_t(at + i * size);
    pts.append(small ? QPointF(r.I16(o), r.I16(o + 2)) : r.Point32(o));
  }
  return pts;
}

// The polygons of a POLYPOLY record: counts at 32, then the points.
std::vector<QPolygonF> PolyPoints(const TMetafileRecord& r, bool small) {
  std::vector<QPolygonF> polys;
  const uint64_t n = r.U32(24), total = r.U32(28);
  if (!r.Has(32, n * 4)) return polys;
  const uint64_t pointSize = small ? 4 : 8;
  const uint64_t at = 32 + n * 4;
  if (!r.Has(at, total * pointSize)) return polys;
  uint64_t used = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = r.U32(size_t(32 + i * 4));
    if (c > total - used) break;
    polys.push_back(Points(r, size_t(at + used * pointSize), c, small));
    used += c;
  }
  return polys;
}

// The rectangles of region data (RGNDATAHEADER of 32 bytes, then RECTs)
// at `at`, `size` bytes long.
std::vector<QRectF> RegionRects(const TMetafileRecord& r, size_t at, uint64_t size) {
  std::vector<QRectF> rects;
  if (!r.Has(at, size) || size < 32) return rects;
  const uint64_t n = r.U32(at + 8);
  if (n > (size - 32) / 16 || n > uint64_t(kMaxPathPoints)) return rects;
  for (uint64_t i = 0; i < n; ++i) rects.push_back(r.Rect32(size_t(at + 32 + i * 16)));
  return rects;
}

// The DIB of a record: its header and colours at offBmi (cbBmi bytes) and
// its bits at offBits (cbBits bytes).
TDibImage RecordDib(TMetafileCanvas& c, const TMetafileRecord& r, size_t offsetsAt, bool alpha = false) {
  const uint32_t offBmi = r.U32(offsetsAt), cbBmi = r.U32(offsetsAt + 4), offBits = r.U32(offsetsAt + 8),
                 cbBits = r.U32(offsetsAt + 12);
  if (cbBmi == 0 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return {};
  return c.Dib(r.Bytes(offBmi, cbBmi), r.Bytes(offBits, cbBits), alpha);
}

// TRANSPARENTBLT's source: the pixels of the key colour see-through.
QImage WithoutKeyColour(const QImage& image, uint32_t key) {
  QImage keyed = image.convertToFormat(QImage::Format_ARGB32);
  if (keyed.isNull()) return keyed;
  const QRgb k = GdiColor(key).rgb() & 0xFFFFFF;
  for (int y = 0; y < keyed.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(keyed.scanLine(y));
    for (int x = 0; x < keyed.width(); ++x) row[x] = (row[x] & 0xFFFFFF) == k ? 0 : row[x];
  }
  return keyed;
}

TGdiFont LogFontW(const TMetafileRecord& r, size_t at) {
  TGdiFont f;
  f.Height = r.I32(at);
  f.Escapement = r.I32(at + 8);
  f.Weight = r.I32(at + 16);
  f.Italic = r.Has(at + 20, 1) && r.p[at + 20];
  f.Underline = r.Has(at + 21, 1) && r.p[at + 21];
  f.StrikeOut = r.Has(at + 22, 1) && r.p[at + 22];
  for (size_t i = 0; i < 32; ++i) {
    const uint16_t c = r.U16(at + 28 + 2 * i);
    if (c == 0) break;
    f.Face += QChar(c);
  }
  return f;
}

void ExtTextOut(TMetafileCanvas& c, const TMetafileRecord& r, bool wide) {
  constexpr size_t t = 36;  // EMRTEXT
  const QPointF ref = r.Point32(t);
  const uint64_t n = r.U32(t + 8), offString = r.U32(t + 12), options = r.U32(t + 16), offDx = r.U32(t + 36);
  const QRectF rect = r.Rect32(t + 20);
  if (options & 0x10) return;  // glyph indices of a font we do not have
  if (!r.Has(offString, n * (wide ? 2 : 1))) return;
  QString text;
  text.reserve(qsizetype(n));
  for (uint64_t i = 0; i < n; ++i) text += wide ? QChar(r.U16(size_t(offString + 2 * i))) : QChar(r.p[offString + i]);
  std::vector<double> dx;
  const uint64_t step = (options & 0x2000) ? 8 : 4;  // ETO_PDY: x and y advances
  if (offDx != 0 && r.Has(offDx, n * step))
    for (uint64_t i = 0; i < n; ++i) dx.push_back(r.I32(size_t(offDx + i * step)));
  c.Text(ref, text, dx, uint32_t(options), (options & 6) ? &rect : nullptr);
}

void SmallTextOut(TMetafileCanvas& c, const TMetafileRecord& r) {
  const uint64_t n = r.U32(16);
  const uint32_t options = r.U32(20);
  const size_t at = (options & 0x100) ? 36 : 52;  // ETO_NO_RECT: no clipping rectangle
  const bool small = (options & 0x200) != 0;      // ETO_SMALL_CHARS: 8-bit characters
  if ((options & 0x10) || !r.Has(at, n * (small ? 1 : 2))) return;
  QString text;
  for (uint64_t i = 0; i < n; ++i) text += small ? QChar(r.p[at + i]) : QChar(r.U16(size_t(at + 2 * i)));
  const QRectF rect = r.Rect32(36);
  c.Text(r.Point32(8), text, {}, options & 6, (options & 0x100) ? nullptr : &rect);
}

void CreateBrush(TMetafileCanvas& c, uint32_t handle, uint32_t style, uint32_t color, uint32_t hatch) {
  TGdiObject o;
  o.kind = TGdiObject::Brush;
  o.brush.Color = GdiColor(color);
  o.brush.Null = style == 1;
  if (style == 2) o.brush.Hatch = int32_t(hatch);
  c.CreateObject(handle, o);
}

void PlayRecord(TMetafileCanvas& c, uint32_t type, const TMetafileRecord& r) {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:  // POLYBEZIER, POLYGON, POLYLINE, POLYBEZIERTO, POLYLINETO
    case 85:
    case 86:
    case 87:
    case 88:
    case 89: {  // the same with 16-bit points
      const bool small = type >= 85;
      const uint32_t kind = small ? type - 83 : type;
      const QPolygonF pts = Points(r, 28, r.U32(24), small);
      if (pts.isEmpty()) break;
      if (kind == 2) c.PolyBezier(pts, false);
      if (kind == 3) c.Polygons({pts});
      if (kind == 4) c.Polyline(pts);
      if (kind == 5) c.PolyBezier(pts, true);
      if (kind == 6) c.PolylineTo(pts);
      break;
    }
    case 7:
    case 90:
      c.Polylines(PolyPoints(r, type == 90));
      break;
    case 8:
    case 91:
      c.Polygons(PolyPoints(r, type == 91));
      break;
    case 56:
    case 92: {  // POLYDRAW, POLYDRAW16
      const bool small = type == 92;
      const uint64_t n = r.U32(24);
      const QPolygonF pts = Points(r, 28, n, small);
      if (!pts.isEmpty()) c.PolyDraw(pts, r.Bytes(28 + n * (small ? 4 : 8), n));
      break;
    }
    case 9:
      c.SetWindowExt(r.I32(8), r.I32(12));
      break;
    case 10:
      c.SetWindowOrg(r.I32(8), r.I32(12));
      break;
    case 11:
      c.SetViewportExt(r.I32(8), r.I32(12));
      break;
    case 12:
      c.SetViewportOrg(r.I32(8), r.I32(12));
      break;
    case 15:
      c.SetPixel(r.Point32(8), GdiColor(r.U32(16)));
      break;
    case 17:
      c.SetMapMode(r.I32(8));
      break;
    case 18:
      c.SetBkMode(r.U32(8));
      break;
    case 19:
      c.SetPolyFillMode(r.U32(8));
      break;
    case 20:
      c.SetRop2(r.U32(8));
      break;
    case 21:
      c.SetStretchBltMode(r.U32(8));
      break;
    case 22:
      c.SetTextAlign(r.U32(8));
      break;
    case 24:
      c.SetTextColor(GdiColor(r.U32(8)));
      break;
    case 25:
      c.SetBkColor(GdiColor(r.U32(8)));
      break;
    case 27:
      c.MoveTo(r.Point32(8));
      break;
    case 29:
      c.ExcludeClipRect(r.Rect32(8));
      break;
    case 30:
      c.IntersectClipRect(r.Rect32(8));
      break;
    case 31:
      c.ScaleViewportExt(r.I32(8), r.I32(12), r.I32(16), r.I32(20));
      break;
    case 32:
      c.ScaleWindowExt(r.I32(8), r.I32(12), r.I32(16), r.I32(20));
      break;
    case 33:
      c.Save();
      break;
    case 34:
      c.Restore(r.I32(8));
      break;
    case 35:
    case 36: {
      const QTransform t(r.F32(8), r.F32(12), r.F32(16), r.F32(20), r.F32(24), r.F32(28));
      if (type == 35)
        c.SetWorldTransform(t);
      else
        c.ModifyWorldTransform(t, r.U32(32));
      break;
    }
    case 37:
      c.SelectObject(r.U32(8));
      break;
    case 38: {  // CREATEPEN
      TGdiObject o;
      o.kind = TGdiObject::Pen;
      o.pen.Style = r.U32(12);
      o.pen.Width = r.I32(16);
      o.pen.Color = GdiColor(r.U32(24));
      c.CreateObject(r.U32(8), o);
      break;
    }
    case 95: {  // EXTCREATEPEN
      TGdiObject o;
      o.kind = TGdiObject::Pen;
      o.pen.Style = r.U32(28);
      o.pen.Width = (o.pen.Style & 0x10000) ? double(r.U32(32)) : 0.0;
      o.pen.Color = GdiColor(r.U32(40));
      o.pen.Null = r.U32(36) == 1 || (o.pen.Style & 0xF) == 5;
      c.CreateObject(r.U32(8), o);
      break;
    }
    case 39:
      CreateBrush(c, r.U32(8), r.U32(12), r.U32(16), r.U32(20));
      break;
    case 93:
    case 94: {  // CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
      c.CreateObject(r.U32(8), PatternBrush(RecordDib(c, r, 16)));
      break;
    }
    case 82: {  // EXTCREATEFONTINDIRECTW
      TGdiObject o;
      o.kind = TGdiObject::Font;
      o.font = LogFontW(r, 12);
      c.CreateObject(r.U32(8), o);
      break;
    }
    case 49:
      c.CreateObject(r.U32(8), TGdiObject{});
      break;  // CREATEPALETTE: holds its handle
    case 40:
      c.DeleteObject(r.U32(8));
      break;
    case 41:
      c.AngleArc(r.Point32(8), r.U32(16), r.F32(20), r.F32(24));
      break;
    case 42:
      c.Ellipse(r.Rect32(8));
      break;
    case 43:
      c.Rectangle(r.Rect32(8));
      break;
    case 44:
      c.RoundRect(r.Rect32(8), QSizeF(r.I32(24), r.I32(28)));
      break;
    case 45:
      c.Arc(r.Rect32(8), r.Point32(24), r.Point32(32), 0);
      break;
    case 46:
      c.Arc(r.Rect32(8), r.Point32(24), r.Point32(32), 1);
      break;
    case 47:
      c.Arc(r.Rect32(8), r.Point32(24), r.Point32(32), 2);
      break;
    case 55:
      c.Arc(r.Rect32(8), r.Point32(24), r.Point32(32), 3);
      break;
    case 54:
      c.LineTo(r.Point32(8));
      break;
    case 57:
      c.SetArcDirection(r.U32(8));
      break;
    case 59:
      c.BeginPath();
      break;
    case 60:
      c.EndPath();
      break;
    case 61:
      c.CloseFigure();
      break;
    case 62:
      c.FillPath(false, true);
      break;
    case 63:
      c.FillPath(true, true);
      break;
    case 64:
      c.FillPath(true, false);
      break;
    case 67:
      c.SelectClipPath(r.U32(8));
      break;
    case 68:
      c.AbortPath();
      break;
    case 71: {  // FILLRGN
      const TGdiObject* o = c.Object(r.U32(28));
      c.FillDeviceRects(RegionRects(r, 32, r.U32(24)), o && o->kind == TGdiObject::Brush ? &o->brush : nullptr);
      break;
    }
    case 74:
      c.FillDeviceRects(RegionRects(r, 28, r.U32(24)), nullptr);
      break;  // PAINTRGN
    case 75:
      c.SelectClipRects(RegionRects(r, 16, r.U32(8)), r.U32(12));
      break;  // EXTSELECTCLIPRGN
    case 76:
    case 77:
    case 114:
    case 116: {  // BITBLT, STRETCHBLT, ALPHABLEND, TRANSPARENTBLT
      const QRectF dest(r.I32(24), r.I32(28), r.I32(32), r.I32(36));
      const uint32_t rop = r.U32(40);
      if (r.U32(88) == 0) {  // no source: a pattern or a constant
        static const QColor kBlack(Qt::black), kWhite(Qt::white);
        if (rop == 0x00000042)
          c.FillRect(dest, &kBlack);
        else if (rop == 0x00FF0062)
          c.FillRect(dest, &kWhite);
        else if (rop == 0x00F00021)
          c.FillRect(dest, nullptr);
        break;
      }
      // ALPHABLEND's BLENDFUNCTION: constant alpha in its third byte,
      // AC_SRC_ALPHA in its fourth.
      const bool sourceAlpha = type == 114 && (rop >> 24) & 1;
      TDibImage image = RecordDib(c, r, 84, sourceAlpha);
      if (image.IsNull()) break;
      if (type == 116) image.Image = WithoutKeyColour(image.Image, rop);
      if (image.IsNull()) break;
      const bool stretch = type != 76 && r.Has(100, 8);
      const QRectF src(r.I32(44), r.I32(48), stretch ? r.I32(100) : dest.width(), stretch ? r.I32(104) : dest.height());
      const bool blend = type == 114 || type == 116;
      c.Image(image, src, dest, blend ? 0x00CC0020 : rop, type == 114 ? ((rop >> 16) & 0xFF) / 255.0 : 1.0);
      break;
    }
    case 80:
    case 81: {  // SETDIBITSTODEVICE, STRETCHDIBITS
      const TDibImage image = RecordDib(c, r, 48);
      if (image.IsNull()) break;
      const double sx = r.I32(32), sy = r.I32(36), sw = r.I32(40), sh = r.I32(44);
      // The source rectangle counts from the DIB's lower edge for the
      // usual bottom-up rows.
      const double top = image.Size.height() - sy - sh;
      const QRectF src(sx, top, sw, sh);
      const QRectF dest =
          type == 81 ? QRectF(r.I32(24), r.I32(28), r.I32(72), r.I32(76)) : QRectF(r.I32(24), r.I32(28), sw, sh);
      c.Image(image, src, dest, type == 81 ? r.U32(68) : 0x00CC0020);
      break;
    }
    case 83:
      ExtTextOut(c, r, false);
      break;
    case 84:
      ExtTextOut(c, r, true);
      break;
    case 108:
      SmallTextOut(c, r);
      break;
    default:
      break;  // header, EOF, comments (EMF+ among them), palettes, colour management
  }
}

}  // namespace

bool PlayEnhancedMetafile(const TMetafile& metafile, QPainter& painter, const QTransform& bandTransform,
                          TMetafileDrawControl& control) {
  const std::span<const uint8_t> bytes = metafile.Records();
  // Reference-device units onto the picture's pixels, then onto the band.
  const QTransform deviceToOutput =
      QTransform::fromTranslate(-metafile.FrameLeft, -metafile.FrameTop) *
      QTransform::fromScale(metafile.Width / metafile.FrameWidth, metafile.Height / metafile.FrameHeight) *
      bandTransform;
  TMetafileCanvas canvas(painter, deviceToOutput, metafile.DevicePixelsPerMmX, metafile.DevicePixelsPerMmY, &control);
  // The chain was checked when the file was loaded: every size is at least
  // 8, a multiple of 4 and inside the data.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    TMetafileRecord r{bytes.data() + at, size_t(uint32_t(bytes[at + 4]) | uint32_t(bytes[at + 5]) << 8 |
                                                uint32_t(bytes[at + 6]) << 16 | uint32_t(bytes[at + 7]) << 24)};
    const uint32_t type = r.U32(0);
    if (type == 14 || canvas.Stopped()) break;
    PlayRecord(canvas, type, r);
    at += r.size;
  }
  return true;
}
