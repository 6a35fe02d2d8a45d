#pragma once
// Small WMF and EMF files built record by record, for the metafile tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace mftest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An EMF whose reference device has 96 pixels per inch and whose frame is
// width x height of those pixels, so that MM_TEXT coordinates are the
// picture's own pixels.
class EmfBuilder {
 public:
  EmfBuilder(int32_t width, int32_t height) {
    Put32(b_, 1);
    Put32(b_, 108);
    for (int32_t v : {0, 0, width - 1, height - 1}) Put32(b_, uint32_t(v));                  // bounds
    for (int32_t v : {0, 0, width * 2540 / 96, height * 2540 / 96}) Put32(b_, uint32_t(v));  // frame
    Put32(b_, 0x464D4520);
    Put32(b_, 0x10000);
    Put32(b_, 0);  // size, set by Finish
    Put32(b_, 0);  // records, set by Finish
    Put16(b_, 16);
    Put16(b_, 0);
    for (uint32_t v : {0u, 0u, 0u, 1024u, 768u, 271u, 203u, 0u, 0u, 0u, 270933u, 203200u}) Put32(b_, v);
    records_ = 1;
  }
  // A record of 32-bit words.
  EmfBuilder& Rec(uint32_t type, std::initializer_list<uint32_t> words) {
    Put32(b_, type);
    Put32(b_, uint32_t(8 + 4 * words.size()));
    for (uint32_t w : words) Put32(b_, w);
    ++records_;
    return *this;
  }
  // A record of any bytes, padded to whole words.
  EmfBuilder& Raw(uint32_t type, Bytes payload) {
    while (payload.size() % 4) payload.push_back(0);
    Put32(b_, type);
    Put32(b_, uint32_t(8 + payload.size()));
    b_.insert(b_.end(), payload.begin(), payload.end());
    ++records_;
    return *this;
  }
  Bytes Finish() const {
    Bytes b = b_;
    for (uint32_t w : {14u, 20u, 0u, 16u, 20u}) Put32(b, w);
    Set32(b, 48, uint32_t(b.size()));
    Set32(b, 52, records_ + 1);
    return b;
  }

 private:
  Bytes b_;
  uint32_t records_ = 0;
};

// A WMF of 16-bit records, with or without the placeable header (box
// 0, 0, width, height at `inch` units an inch).
class WmfBuilder {
 public:
  WmfBuilder& Rec(uint16_t function, std::initializer_list<int32_t> params) {
    Put32(r_, uint32_t(3 + params.size()));
    Put16(r_, function);
    for (int32_t p : params) Put16(r_, uint32_t(p) & 0xFFFF);
    maxRecord_ = std::max<uint32_t>(maxRecord_, uint32_t(3 + params.size()));
    return *this;
  }
  WmfBuilder& Raw(uint16_t function, Bytes payload) {
    if (payload.size() % 2) payload.push_back(0);
    Put32(r_, uint32_t(3 + payload.size() / 2));
    Put16(r_, function);
    r_.insert(r_.end(), payload.begin(), payload.end());
    return *this;
  }
  Bytes Finish(bool placeable, int16_t width, int16_t height, uint16_t inch = 96, uint16_t objects = 8) const {
    Bytes b;
    if (placeable) {
      Put32(b, 0x9AC6CDD7);
      for (uint32_t v : {0u, 0u, 0u, uint32_t(uint16_t(width)), uint32_t(uint16_t(height)), uint32_t(inch)})
        Put16(b, v);
      Put32(b, 0);
      uint16_t sum = 0;
      for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(b[i] | b[i + 1] << 8);
      Put16(b, sum);
    }
    Bytes records = r_;
    Put32(records, 3);
    Put16(records, 0);
    Put16(b, 1);
    Put16(b, 9);
    Put16(b, 0x300);
    Put32(b, uint32_t(9 + records.size() / 2));
    Put16(b, objects);
    Put32(b, std::max<uint32_t>(maxRecord_, 3));
    Put16(b, 0);
    b.insert(b.end(), records.begin(), records.end());
    return b;
  }

 private:
  Bytes r_;
  uint32_t maxRecord_ = 3;
};

// The fields of an EXTTEXTOUTW record (type 84) after its type and size:
// `text` at (x, y) in the default font, its character count given as
// `chars` (a damaged record claims more than it holds).
inline Bytes ExtTextOutW(int32_t x, int32_t y, const std::string& text, uint32_t chars) {
  Bytes b;
  for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 0u, 0u, uint32_t(x), uint32_t(y), chars, 76u, 0u, 0u, 0u, 0u, 0u, 0u})
    Put32(b, v);
  for (char c : text) Put16(b, uint32_t(c));
  return b;
}

// COLORREF of red, green, blue.
constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }

// A small drawing both as EMF and as WMF: on a width x height picture, a
// blue rectangle from (w/4, h/4) to (3w/4, 3h/4) without outline.
inline Bytes EmfRectangle(int32_t w, int32_t h) {
  return EmfBuilder(w, h)
      .Rec(39, {1, 0, Rgb(0, 0, 255), 0})  // CREATEBRUSHINDIRECT 1: solid blue
      .Rec(37, {1})                        // SELECTOBJECT
      .Rec(37, {0x80000008})               // SELECTOBJECT NULL_PEN
      .Rec(43, {uint32_t(w / 4), uint32_t(h / 4), uint32_t(3 * w / 4), uint32_t(3 * h / 4)})
      .Finish();
}

inline Bytes WmfRectangle(int16_t w, int16_t h, bool placeable) {
  return WmfBuilder()
      .Rec(0x020B, {0, 0})                           // SETWINDOWORG
      .Rec(0x020C, {h, w})                           // SETWINDOWEXT
      .Rec(0x02FC, {0, 0xFF0000 & 0xFFFF, 0xFF, 0})  // CREATEBRUSHINDIRECT solid, colour 0x00FF0000 (blue)
      .Rec(0x02FA, {5, 0, 0, 0, 0})                  // CREATEPENINDIRECT PS_NULL
      .Rec(0x012D, {0})
      .Rec(0x012D, {1})
      .Rec(0x041B, {3 * h / 4, 3 * w / 4, h / 4, w / 4})  // RECTANGLE bottom, right, top, left
      .Finish(placeable, w, h);
}

// A drawing as drawing programs write it, of `w` x `h`: `polygons` filled
// five-point polygons under a pen 3 wide, `ellipses` outlined ellipses, a
// polyline of `points` points across the picture, a bitmap of 256 x 256
// stretched over a quarter of the width inside a clip, and `texts` lines
// of text, every other one turned by the world transform. The same numbers
// give the same bytes.
inline Bytes RealShapedDrawing(int32_t w, int32_t h, int polygons, int ellipses, int points, int texts,
                               uint32_t seed = 7) {
  EmfBuilder emf(w, h);
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  emf.Rec(38, {1, 0, 3, 0, Rgb(20, 20, 20)});  // pen 3 wide
  emf.Rec(37, {1});
  for (int i = 0; i < polygons; ++i) {  // filled five-point polygons, 16-bit
    emf.Rec(39, {2, 0, Rgb(uint8_t(next(256)), uint8_t(next(256)), uint8_t(next(256))), 0});
    emf.Rec(37, {2});
    Bytes poly;
    for (uint32_t v : {0u, 0u, 0u, 0u, 5u}) Put32(poly, v);
    const int32_t cx = int32_t(next(uint32_t(w))), cy = int32_t(next(uint32_t(h))), r = 20 + int32_t(next(200));
    for (int k = 0; k < 5; ++k) {
      Put16(poly, uint32_t(cx + int32_t(r * std::cos(k * 2.513))));
      Put16(poly, uint32_t(cy + int32_t(r * std::sin(k * 2.513))));
    }
    emf.Raw(86, poly);
    emf.Rec(40, {2});
  }
  emf.Rec(37, {0x80000005});  // NULL_BRUSH
  for (int i = 0; i < ellipses; ++i) {
    const uint32_t x = next(uint32_t(w)), y = next(uint32_t(h)), s = 10 + next(300);
    emf.Rec(42, {x, y, x + s, y + s / 2});
  }
  Bytes line;  // a 32-bit polyline across the picture
  for (uint32_t v : {0u, 0u, 0u, 0u, uint32_t(points)}) Put32(line, v);
  for (int k = 0; k < points; ++k) {
    Put32(line, uint32_t(k * w / points));
    Put32(line, uint32_t(h / 2 + int32_t(h * 2 / 5 * std::sin(k / 90.0))));
  }
  emf.Raw(4, line);
  // A 256 x 256 bitmap stretched over w/4 x w/4, inside a clip.
  const uint32_t side = uint32_t(w / 4);
  emf.Rec(33, {});
  emf.Rec(30, {uint32_t(w * 5 / 8), uint32_t(h / 15), uint32_t(w * 17 / 20), uint32_t(h * 11 / 30)});
  Bytes dib;
  for (uint32_t v : {0u, 0u, 0u, 0u, uint32_t(w * 5 / 8), uint32_t(h / 30), 0u, 0u, 256u, 256u, 80u, 40u, 120u,
                     256u * 256u * 3u, 0u, 0x00CC0020u, side, side})
    Put32(dib, v);
  for (uint32_t v : {40u, 256u, 256u}) Put32(dib, v);
  Put16(dib, 1);
  Put16(dib, 24);
  for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u}) Put32(dib, v);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) dib.insert(dib.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y)});
  emf.Raw(81, dib);
  emf.Rec(34, {0xFFFFFFFF});
  // Text lines, every other one rotated by the world transform.
  Bytes font;
  for (uint32_t v : {3u, uint32_t(-48), 0u, 0u, 0u, 400u, 0u, 0u}) Put32(font, v);
  for (char c : std::string("DejaVu Sans")) Put16(font, uint32_t(c));
  font.resize(100, 0);
  emf.Raw(82, font);
  emf.Rec(37, {3});
  emf.Rec(18, {1});
  const std::string words = "Lumaforge metafile drawing";
  for (int i = 0; i < texts; ++i) {
    const float angle = (i % 2) ? 0.3f : 0.0f;
    const float c = std::cos(angle), s = std::sin(angle);
    uint32_t m[6];
    const float xf[6] = {c, s, -s, c, 0, 0};
    std::memcpy(m, xf, sizeof m);
    emf.Rec(35, {m[0], m[1], m[2], m[3], m[4], m[5]});
    emf.Raw(84, ExtTextOutW(100 + 900 * (i % 4) * w / 4000, 60 + 70 * i * h / 3000, words, uint32_t(words.size())));
  }
  return emf.Finish();
}

}  // namespace mftest
