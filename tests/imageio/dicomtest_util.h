#pragma once
// Helpers of the DICOM and lossless JPEG tests: a writer of small native
// DICOM files (explicit VR little endian), the way to run dcmtk on them, a
// minimal lossless JPEG encoder for streams dcmtk cannot make (restart
// intervals, chosen tables), the JPEG stream of a one-fragment file, and
// files of the deflated transfer syntax.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/imageio/iotest_util.h"

namespace dicomtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// One explicit-VR little-endian element; text values are padded to even
// length (with a zero byte for UI, a space otherwise).
inline void Element(Bytes& b, uint16_t group, uint16_t element, const char* vr, Bytes value) {
  if (value.size() % 2) value.push_back(std::strcmp(vr, "UI") == 0 || std::strcmp(vr, "OB") == 0 ? 0 : ' ');
  Put16(b, group);
  Put16(b, element);
  b.push_back(uint8_t(vr[0]));
  b.push_back(uint8_t(vr[1]));
  const bool longForm = std::strcmp(vr, "OB") == 0 || std::strcmp(vr, "OW") == 0 || std::strcmp(vr, "UN") == 0 ||
                        std::strcmp(vr, "SQ") == 0 || std::strcmp(vr, "UT") == 0;
  if (longForm) {
    Put16(b, 0);
    Put32(b, uint32_t(value.size()));
  } else {
    Put16(b, uint32_t(value.size()));
  }
  b.insert(b.end(), value.begin(), value.end());
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes U16(uint16_t v) {
  Bytes b;
  Put16(b, v);
  return b;
}

struct TNativeImage {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Frames = 1;
  int32_t Samples = 1;  // 1 gray, 3 RGB (pixel-interleaved)
  int32_t BitsAllocated = 8;
  int32_t BitsStored = 8;
  int32_t PixelRepresentation = 0;
  std::string Photometric = "MONOCHROME2";
  std::string Window;            // "center\\width" or empty
  std::string Rescale;           // "intercept\\slope" or empty
  std::vector<uint16_t> Values;  // Frames x Height x Width x Samples, as stored
};

// A DICOM file up to its pixel data: preamble, meta group, image
// attributes.
inline Bytes DataSetHead(const TNativeImage& img, const std::string& syntax) {
  Bytes meta;
  Element(meta, 2, 1, "OB", Bytes{0, 1});
  Element(meta, 2, 2, "UI", Text("1.2.840.10008.5.1.4.1.1.7"));
  Element(meta, 2, 3, "UI", Text("1.2.3.4.5.6.7"));
  Element(meta, 2, 0x10, "UI", Text(syntax));
  Bytes f(128, 0);
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  Bytes len;
  Put32(len, uint32_t(meta.size()));
  Element(f, 2, 0, "UL", len);
  f.insert(f.end(), meta.begin(), meta.end());
  Element(f, 8, 0x16, "UI", Text("1.2.840.10008.5.1.4.1.1.7"));
  Element(f, 8, 0x18, "UI", Text("1.2.3.4.5.6.7"));
  Element(f, 0x28, 2, "US", U16(uint16_t(img.Samples)));
  Element(f, 0x28, 4, "CS", Text(img.Photometric));
  if (img.Samples > 1) Element(f, 0x28, 6, "US", U16(0));
  if (img.Frames > 1) Element(f, 0x28, 8, "IS", Text(std::to_string(img.Frames)));
  Element(f, 0x28, 0x10, "US", U16(uint16_t(img.Height)));
  Element(f, 0x28, 0x11, "US", U16(uint16_t(img.Width)));
  Element(f, 0x28, 0x100, "US", U16(uint16_t(img.BitsAllocated)));
  Element(f, 0x28, 0x101, "US", U16(uint16_t(img.BitsStored)));
  Element(f, 0x28, 0x102, "US", U16(uint16_t(img.BitsStored - 1)));
  Element(f, 0x28, 0x103, "US", U16(uint16_t(img.PixelRepresentation)));
  if (!img.Window.empty()) {
    const size_t s = img.Window.find('\\');
    Element(f, 0x28, 0x1050, "DS", Text(img.Window.substr(0, s)));
    Element(f, 0x28, 0x1051, "DS", Text(img.Window.substr(s + 1)));
  }
  if (!img.Rescale.empty()) {
    const size_t s = img.Rescale.find('\\');
    Element(f, 0x28, 0x1052, "DS", Text(img.Rescale.substr(0, s)));
    Element(f, 0x28, 0x1053, "DS", Text(img.Rescale.substr(s + 1)));
  }
  return f;
}

// Encapsulated pixel data of `fragments` after `head`: the basic offset
// table of `table`, one item a fragment, each of the fragment's own length
// (an odd one as it is, or padded to an even length when `pad`), and the
// sequence's end.
inline Bytes Encapsulated(Bytes f, const std::vector<Bytes>& fragments, const std::vector<uint32_t>& table = {},
                          bool pad = true) {
  Put16(f, 0x7FE0);
  Put16(f, 0x0010);
  f.insert(f.end(), {'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  Put32(f, 0xE000FFFEu);
  Put32(f, uint32_t(table.size() * 4));
  for (uint32_t o : table) Put32(f, o);
  for (const Bytes& fragment : fragments) {
    const bool padded = pad && fragment.size() % 2;
    Put32(f, 0xE000FFFEu);
    Put32(f, uint32_t(fragment.size() + (padded ? 1 : 0)));
    f.insert(f.end(), fragment.begin(), fragment.end());
    if (padded) f.push_back(0);
  }
  for (uint32_t v : {0xE0DDFFFEu, 0u}) Put32(f, v);
  return f;
}

// A DICOM file (preamble, meta group, image attributes, native pixel data;
// or, given a fragment, that one fragment as encapsulated pixel data of
// the transfer syntax).
inline Bytes NativeFile(const TNativeImage& img, const std::string& syntax = "1.2.840.10008.1.2.1",
                        const Bytes* fragment = nullptr) {
  if (fragment) return Encapsulated(DataSetHead(img, syntax), {*fragment});
  Bytes f = DataSetHead(img, syntax);
  Bytes pixels;
  for (uint16_t v : img.Values) {
    if (img.BitsAllocated == 8) {
      pixels.push_back(uint8_t(v));
    } else {
      Put16(pixels, v);
    }
  }
  Element(f, 0x7FE0, 0x10, img.BitsAllocated == 8 ? "OB" : "OW", pixels);
  return f;
}

inline constexpr const char* kDeflatedSyntax = "1.2.840.10008.1.2.1.99";

// The file `head` (preamble, meta group of the deflated syntax, the start
// of its data set) followed by `zeros` zero bytes and `tail`, its data set
// after the meta group deflated as that syntax stores it (raw deflate).
// The zeros are deflated a block at a time: hundreds of megabytes of them
// make a file of a few hundred kilobytes without being held.
inline Bytes DeflatedFile(const Bytes& head, int64_t zeros = 0, const Bytes& tail = {}) {
  const size_t metaEnd = 144 + (head[140] | head[141] << 8 | head[142] << 16 | size_t(head[143]) << 24);
  Bytes out(head.begin(), head.begin() + long(metaEnd));
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  Bytes block(1 << 16);
  auto feed = [&](const uint8_t* data, size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    do {
      z.next_out = block.data();
      z.avail_out = uInt(block.size());
      deflate(&z, flush);
      out.insert(out.end(), block.data(), block.data() + (block.size() - z.avail_out));
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(head.data() + metaEnd, head.size() - metaEnd, Z_NO_FLUSH);
  const Bytes zero(1 << 20, 0);
  for (int64_t left = zeros; left > 0; left -= int64_t(zero.size()))
    feed(zero.data(), size_t(std::min<int64_t>(left, int64_t(zero.size()))), Z_NO_FLUSH);
  feed(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The bytes from the first start of image to the last end of image (one
// fragment files); empty when there is none.
inline Bytes FirstJpegStream(const Bytes& file) {
  for (size_t i = 0; i + 2 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xD8 && file[i + 2] == 0xFF) {
      for (size_t j = file.size() - 1; j > i + 1; --j) {
        if (file[j - 1] == 0xFF && file[j] == 0xD9) return Bytes(file.begin() + long(i), file.begin() + long(j) + 1);
      }
    }
  }
  return {};
}

// A minimal lossless JPEG encoder: every component uses table `tableOf[c]`
// of one DHT segment holding `tables` copies of a table that codes the 17
// categories with 5 bits each; predictor and point transform as given;
// restart markers after `restart` pixels.
struct TLosslessEncoder {
  int32_t Width = 0, Height = 0, Components = 1, Precision = 8, Predictor = 1, PointTransform = 0, Restart = 0;
  int32_t Tables = 1;
  int32_t TableOf[4] = {0, 0, 0, 0};

  Bytes out;
  uint64_t acc = 0;
  int32_t nbits = 0;

  void PutBits(uint32_t v, int32_t n) {
    for (int32_t i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++nbits == 8) {
        out.push_back(uint8_t(acc));
        if (uint8_t(acc) == 0xFF) out.push_back(0);
        acc = 0;
        nbits = 0;
      }
    }
  }
  void FlushBits() {
    while (nbits) PutBits(1, 1);
  }
  void Segment(uint8_t marker, const Bytes& body) {
    out.push_back(0xFF);
    out.push_back(marker);
    out.push_back(uint8_t((body.size() + 2) >> 8));
    out.push_back(uint8_t(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
  }
  static int32_t Predict(int32_t p, int32_t ra, int32_t rb, int32_t rc) {
    switch (p) {
      case 2:
        return rb;
      case 3:
        return rc;
      case 4:
        return ra + rb - rc;
      case 5:
        return ra + ((rb - rc) >> 1);
      case 6:
        return rb + ((ra - rc) >> 1);
      case 7:
        return (ra + rb) >> 1;
      default:
        return ra;
    }
  }

  // values: Width x Height x Components samples (the point transform is
  // applied here: the decoder gives back (v >> Pt) << Pt).
  Bytes Encode(const std::vector<uint16_t>& values) {
    out = {0xFF, 0xD8};
    Bytes sof = {uint8_t(Precision),  uint8_t(Height >> 8), uint8_t(Height),
                 uint8_t(Width >> 8), uint8_t(Width),       uint8_t(Components)};
    for (int32_t c = 0; c < Components; ++c) sof.insert(sof.end(), {uint8_t(c + 1), 0x11, 0});
    Segment(0xC3, sof);
    Bytes dht;
    for (int32_t t = 0; t < Tables; ++t) {
      dht.push_back(uint8_t(t));
      for (int32_t l = 1; l <= 16; ++l) dht.push_back(l == 5 ? 17 : 0);
      for (int32_t s = 0; s <= 16; ++s) dht.push_back(uint8_t(s));
    }
    Segment(0xC4, dht);
    if (Restart) Segment(0xDD, Bytes{uint8_t(Restart >> 8), uint8_t(Restart)});
    Bytes sos = {uint8_t(Components)};
    for (int32_t c = 0; c < Components; ++c) sos.insert(sos.end(), {uint8_t(c + 1), uint8_t(TableOf[c] << 4)});
    sos.insert(sos.end(), {uint8_t(Predictor), 0, uint8_t(PointTransform)});
    Segment(0xDA, sos);
    const int32_t nc = Components;
    auto at = [&](int32_t x, int32_t y, int32_t c) {
      return int32_t(values[(size_t(y) * size_t(Width) + size_t(x)) * size_t(nc) + size_t(c)] >> PointTransform);
    };
    int32_t left = Restart;
    int32_t marker = 0;
    bool reset = true;
    for (int32_t y = 0; y < Height; ++y) {
      bool firstLine = y == 0;
      for (int32_t x = 0; x < Width; ++x) {
        if (Restart && left == 0) {
          FlushBits();
          out.insert(out.end(), {0xFF, uint8_t(0xD0 + (marker++ & 7))});
          left = Restart;
          reset = true;
          firstLine = true;
        }
        for (int32_t c = 0; c < nc; ++c) {
          int32_t pred;
          if (reset) {
            pred = 1 << (Precision - PointTransform - 1);
          } else if (x == 0) {
            pred = at(x, y - 1, c);
          } else if (firstLine) {
            pred = at(x - 1, y, c);
          } else {
            pred = Predict(Predictor, at(x - 1, y, c), at(x, y - 1, c), at(x - 1, y - 1, c));
          }
          int32_t diff = (at(x, y, c) - pred) & 0xFFFF;
          if (diff >= 32768) diff -= 65536;
          if (diff == -32768) {
            PutBits(16, 5);
            continue;
          }
          int32_t s = 0;
          while ((std::abs(diff) >> s) != 0) ++s;
          PutBits(uint32_t(s), 5);
          if (s) PutBits(uint32_t(diff < 0 ? diff + (1 << s) - 1 : diff), s);
        }
        reset = false;
        if (Restart) --left;
      }
    }
    FlushBits();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  }
};

}  // namespace dicomtest
