// Lossless JPEG (ITU-T T.81 Annex H, Huffman coded, one interleaved scan).
//
// The decoder follows the standard where earlier DICOM readers took short
// cuts: Huffman tables go to the destination their DHT segment names and
// each scan component uses the table its selector names; restart intervals
// count MCUs (pixels, whatever the component count); the point transform
// lowers the initial prediction and is undone on output; a code no table
// defines, and entropy-coded data that ends early, fail the frame instead
// of decoding on with guessed bits; data that decode to the end but do not
// fit the frame (bytes left over, restart markers out of order, samples
// beyond the precision) are decoded and told.

#include "imageio/codecs/dicom/losslessjpeg.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

using Result = TLosslessJpegResult;

constexpr int kMaxComponents = 4;
constexpr int kMaxTables = 4;
// Lossless tables code the difference categories 0..16 only.
constexpr int kMaxSymbols = 17;

struct THuffTable {
  bool Defined = false;
  // Codes of up to 8 bits resolved from the next 8 bits: the code's length
  // (0: longer code) and its symbol.
  std::array<uint8_t, 256> LookLen{};
  std::array<uint8_t, 256> LookSym{};
  // Longer codes, canonical order: the codes of length l run from
  // MinCode[l] to MaxCode[l] (MaxCode -1: none) and their symbols start at
  // Values[ValIndex[l]].
  std::array<int32_t, 17> MinCode{};
  std::array<int32_t, 17> MaxCode{};
  std::array<int32_t, 17> ValIndex{};
  std::array<uint8_t, kMaxSymbols> Values{};
};

struct TStreamInfo {
  TLosslessJpegFrame Frame;
  int32_t ComponentIds[kMaxComponents] = {};
  int32_t RestartInterval = 0;
  int32_t Predictor = 1;
  int32_t PointTransform = 0;
  int32_t TableOf[kMaxComponents] = {};  // per frame component
  THuffTable Tables[kMaxTables];
  size_t EntropyStart = 0;
};

int32_t Be16(const uint8_t* p) { return (int32_t(p[0]) << 8) | p[1]; }

// Builds a table from its 16 code counts and symbols (T.81 Annex C).
bool BuildTable(const uint8_t* counts, const uint8_t* symbols, int32_t total, THuffTable& t) {
  t = THuffTable{};
  std::copy(symbols, symbols + total, t.Values.begin());
  int32_t code = 0;
  int32_t k = 0;
  for (int32_t len = 1; len <= 16; ++len) {
    const int32_t n = counts[len - 1];
    t.MinCode[len] = code;
    t.ValIndex[len] = k;
    for (int32_t i = 0; i < n; ++i, ++k, ++code) {
      if (code >= (1 << len)) return false;  // more codes than the length holds
      if (len <= 8) {
        const int32_t first = code << (8 - len);
        for (int32_t j = 0; j < (1 << (8 - len)); ++j) {
          t.LookLen[size_t(first + j)] = uint8_t(len);
          t.LookSym[size_t(first + j)] = t.Values[size_t(k)];
        }
      }
    }
    t.MaxCode[len] = n ? code - 1 : -1;
    code <<= 1;
  }
  t.Defined = true;
  return true;
}

Result ParseDht(const uint8_t* p, const uint8_t* end, TStreamInfo& info) {
  while (p < end) {
    if (end - p < 17) return Result::Malformed;
    const int32_t dest = p[0] & 0x0F;
    if (dest >= kMaxTables) return Result::Malformed;
    const uint8_t* counts = p + 1;
    int32_t total = 0;
    for (int32_t i = 0; i < 16; ++i) total += counts[i];
    if (total > kMaxSymbols || end - (p + 17) < total) return Result::Malformed;
    const uint8_t* symbols = p + 17;
    for (int32_t i = 0; i < total; ++i) {
      if (symbols[i] > 16) return Result::Malformed;
    }
    if (!BuildTable(counts, symbols, total, info.Tables[dest])) return Result::Malformed;
    p = symbols + total;
  }
  return Result::Ok;
}

Result ParseSof(const uint8_t* p, int32_t len, TStreamInfo& info) {
  if (len < 6) return Result::Malformed;
  TLosslessJpegFrame& f = info.Frame;
  f.Precision = p[0];
  f.Height = Be16(p + 1);
  f.Width = Be16(p + 3);
  f.Components = p[5];
  if (f.Components < 1 || f.Components > kMaxComponents || len != 6 + 3 * f.Components) return Result::Malformed;
  if (f.Precision < 2 || f.Precision > 16 || f.Width == 0) return Result::Malformed;
  // A height of 0 is given later by a DNL segment; DICOM never writes one.
  if (f.Height == 0) return Result::Unsupported;
  for (int32_t c = 0; c < f.Components; ++c) {
    info.ComponentIds[c] = p[6 + 3 * c];
    // Interleaved components are read one sample per pixel each.
    if (f.Components > 1 && p[7 + 3 * c] != 0x11) return Result::Unsupported;
  }
  return Result::Ok;
}

Result ParseSos(const uint8_t* p, int32_t len, TStreamInfo& info) {
  if (len < 1) return Result::Malformed;
  const int32_t ns = p[0];
  if (len != 4 + 2 * ns || ns < 1) return Result::Malformed;
  // One scan holding every component; several scans are not read.
  if (ns != info.Frame.Components) return Result::Unsupported;
  bool seen[kMaxComponents] = {};
  for (int32_t i = 0; i < ns; ++i) {
    const int32_t id = p[1 + 2 * i];
    const int32_t table = p[2 + 2 * i] >> 4;
    int32_t c = 0;
    while (c < info.Frame.Components && info.ComponentIds[c] != id) ++c;
    if (c == info.Frame.Components || seen[c] || table >= kMaxTables) return Result::Malformed;
    seen[c] = true;
    info.TableOf[c] = table;
  }
  info.Predictor = p[1 + 2 * ns];
  info.PointTransform = p[3 + 2 * ns] & 0x0F;
  // Selection value 0 (no prediction) belongs to hierarchical coding only.
  if (info.Predictor < 1 || info.Predictor > 7) return Result::Malformed;
  if (info.PointTransform >= info.Frame.Precision) return Result::Malformed;
  for (int32_t c = 0; c < info.Frame.Components; ++c) {
    if (!info.Tables[info.TableOf[c]].Defined) return Result::Malformed;
  }
  return Result::Ok;
}

// Walks the markers up to the scan header (or, with frameOnly, the frame
// header).
Result ParseStream(std::span<const uint8_t> data, TStreamInfo& info, bool frameOnly) {
  const uint8_t* const begin = data.data();
  const uint8_t* const end = begin + data.size();
  if (data.size() < 4 || begin[0] != 0xFF || begin[1] != 0xD8) return Result::Malformed;
  const uint8_t* p = begin + 2;
  bool sawFrame = false;
  for (;;) {
    if (end - p < 2 || p[0] != 0xFF) return Result::Malformed;
    while (p < end && *p == 0xFF) ++p;  // fill bytes
    if (p == end) return Result::Malformed;
    const uint8_t code = *p++;
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // no segment
    if (code == 0xD8 || code == 0xD9 || code == 0x00) return Result::Malformed;
    if (end - p < 2) return Result::Malformed;
    const int32_t len = Be16(p);
    if (len < 2 || end - p < len) return Result::Malformed;
    const uint8_t* seg = p + 2;
    const int32_t segLen = len - 2;
    p += len;
    const bool isFrame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (isFrame) {
      if (sawFrame) return Result::Malformed;
      if (code != 0xC3) return Result::NotLossless;
      if (Result r = ParseSof(seg, segLen, info); r != Result::Ok) return r;
      sawFrame = true;
      if (frameOnly) return Result::Ok;
    } else if (code == 0xC4) {
      if (Result r = ParseDht(seg, seg + segLen, info); r != Result::Ok) return r;
    } else if (code == 0xDD) {
      if (segLen != 2) return Result::Malformed;
      info.RestartInterval = Be16(seg);
    } else if (code == 0xDA) {
      if (!sawFrame) return Result::Malformed;
      if (Result r = ParseSos(seg, segLen, info); r != Result::Ok) return r;
      info.EntropyStart = size_t(p - begin);
      return Result::Ok;
    }
  }
}

// Entropy-coded bits, most significant first, with stuffed zero bytes
// dropped. At a marker or the end of the data it supplies zero bytes and
// counts them, so that a decode which used any of them is known to have
// run out of data.
struct TBitReader {
  const uint8_t* P;
  const uint8_t* End;
  uint64_t Acc = 0;
  int32_t Bits = 0;
  int32_t Padded = 0;

  void Fill() {
    while (Bits <= 56) {
      uint32_t b = 0;
      if (P < End && Padded == 0) {
        b = *P;
        if (b != 0xFF) {
          ++P;
        } else if (End - P >= 2 && P[1] == 0x00) {
          P += 2;
        } else {
          b = 0;  // a marker: stay before it
          ++Padded;
        }
      } else {
        ++Padded;
      }
      Acc |= uint64_t(b) << (56 - Bits);
      Bits += 8;
    }
  }
  void Consume(int32_t n) {
    Acc <<= n;
    Bits -= n;
  }
  // True when bits beyond the real data were used.
  bool Overrun() const { return Bits < Padded * 8; }
  // Whole bytes of data that no code used before the next marker (or the
  // end of the data): only the padding bits of the last byte may be left.
  bool BytesLeftOver() const {
    if (Bits - Padded * 8 >= 8) return true;
    if (Padded > 0 || P >= End) return false;
    return !(End - P >= 2 && P[0] == 0xFF && P[1] != 0x00);
  }
  // Drops the rest of the interval's bits and moves past the next restart
  // marker, which should be RST`number`; `skipped` is set when bytes are
  // left over or the marker is another.
  bool Restart(int32_t number, bool& skipped) {
    skipped |= BytesLeftOver();
    Acc = 0;
    Bits = 0;
    Padded = 0;
    while (End - P >= 2) {
      if (P[0] == 0xFF && P[1] >= 0xD0 && P[1] <= 0xD7) {
        skipped |= P[1] - 0xD0 != number;
        P += 2;
        return true;
      }
      ++P;
    }
    return false;
  }
};

// One difference (T.81 H.1.2.2): a category from the table, then its bits.
// False for a code the table does not define.
inline bool DecodeDiff(TBitReader& br, const THuffTable& t, int32_t& diff) {
  if (br.Bits < 32) br.Fill();
  const uint32_t look = uint32_t(br.Acc >> 56);
  int32_t s = 0;
  if (const int32_t len = t.LookLen[look]) {
    s = t.LookSym[look];
    br.Consume(len);
  } else {
    int32_t n = 9;
    for (; n <= 16; ++n) {
      const int32_t code = int32_t(br.Acc >> (64 - n));
      if (t.MaxCode[size_t(n)] >= 0 && code <= t.MaxCode[size_t(n)] && code >= t.MinCode[size_t(n)]) {
        s = t.Values[size_t(t.ValIndex[size_t(n)] + code - t.MinCode[size_t(n)])];
        break;
      }
    }
    if (n > 16) return false;
    br.Consume(n);
  }
  if (s == 0) {
    diff = 0;
  } else if (s == 16) {
    diff = 32768;
  } else {
    const int32_t v = int32_t(br.Acc >> (64 - s));
    br.Consume(s);
    diff = v < (1 << (s - 1)) ? v - ((1 << s) - 1) : v;
  }
  return true;
}

// The seven predictors of T.81 Table H.1; halving is an arithmetic shift.
template <int Pred>
inline int32_t Predict(int32_t ra, int32_t rb, int32_t rc) {
  if constexpr (Pred == 1) return ra;
  if constexpr (Pred == 2) return rb;
  if constexpr (Pred == 3) return rc;
  if constexpr (Pred == 4) return ra + rb - rc;
  if constexpr (Pred == 5) return ra + ((rb - rc) >> 1);
  if constexpr (Pred == 6) return rb + ((ra - rc) >> 1);
  if constexpr (Pred == 7) return (ra + rb) >> 1;
  return ra;
}

int32_t PredictAny(int32_t pred, int32_t ra, int32_t rb, int32_t rc) {
  switch (pred) {
    case 2:
      return Predict<2>(ra, rb, rc);
    case 3:
      return Predict<3>(ra, rb, rc);
    case 4:
      return Predict<4>(ra, rb, rc);
    case 5:
      return Predict<5>(ra, rb, rc);
    case 6:
      return Predict<6>(ra, rb, rc);
    case 7:
      return Predict<7>(ra, rb, rc);
    default:
      return Predict<1>(ra, rb, rc);
  }
}

struct TRowContext {
  TBitReader* Br;
  const THuffTable* Tables[kMaxComponents];
  int32_t Nc;
  int32_t Pt;
  // Every sample decoded (before the point transform) ORed together: bits
  // above the precision come only from damaged codes.
  uint32_t* Seen;
};

// Pixels x0..x1-1 of a row whose left neighbour exists (x0 >= 1); prev is
// the row above (only read when Pred uses it). Samples wrap modulo 2^16.
template <typename T, int Pred, bool Single>
bool DecodePixels(const TRowContext& ctx, T* cur, const T* prev, int32_t x0, int32_t x1) {
  const int32_t nc = Single ? 1 : ctx.Nc;
  const int32_t pt = ctx.Pt;
  TBitReader& br = *ctx.Br;
  uint32_t seen = 0;
  for (int32_t x = x0; x < x1; ++x) {
    for (int32_t c = 0; c < nc; ++c) {
      const size_t i = size_t(x) * size_t(nc) + size_t(c);
      const int32_t ra = cur[i - size_t(nc)] >> pt;
      int32_t rb = 0, rc = 0;
      if constexpr (Pred != 1) {
        rb = prev[i] >> pt;
        rc = prev[i - size_t(nc)] >> pt;
      }
      int32_t diff;
      if (!DecodeDiff(br, *ctx.Tables[c], diff)) return false;
      const int32_t value = (Predict<Pred>(ra, rb, rc) + diff) & 0xFFFF;
      seen |= uint32_t(value);
      cur[i] = T(value << pt);
    }
  }
  *ctx.Seen |= seen;
  return true;
}

template <typename T, bool Single>
using TPixelsFn = bool (*)(const TRowContext&, T*, const T*, int32_t, int32_t);

template <typename T, bool Single>
TPixelsFn<T, Single> PixelsFor(int32_t pred) {
  switch (pred) {
    case 2:
      return &DecodePixels<T, 2, Single>;
    case 3:
      return &DecodePixels<T, 3, Single>;
    case 4:
      return &DecodePixels<T, 4, Single>;
    case 5:
      return &DecodePixels<T, 5, Single>;
    case 6:
      return &DecodePixels<T, 6, Single>;
    case 7:
      return &DecodePixels<T, 7, Single>;
    default:
      return &DecodePixels<T, 1, Single>;
  }
}

template <typename T, bool Single>
Result DecodeScan(std::span<const uint8_t> data, const TStreamInfo& info, T* out, const TLosslessJpegRows& rowsDone) {
  const TLosslessJpegFrame& f = info.Frame;
  TBitReader br{data.data() + info.EntropyStart, data.data() + data.size()};
  uint32_t seen = 0;
  bool skipped = false;
  int32_t restarts = 0;
  TRowContext ctx{&br, {}, f.Components, info.PointTransform, &seen};
  for (int32_t c = 0; c < f.Components; ++c) ctx.Tables[c] = &info.Tables[info.TableOf[c]];
  const TPixelsFn<T, Single> oneDim = PixelsFor<T, Single>(1);
  const TPixelsFn<T, Single> twoDim = PixelsFor<T, Single>(info.Predictor);
  const int32_t pt = info.PointTransform;
  const int32_t initial = 1 << (f.Precision - pt - 1);
  const size_t rowValues = size_t(f.Width) * size_t(f.Components);
  const int32_t interval = info.RestartInterval;
  int32_t mcusLeft = interval;
  bool reset = true;  // the next pixel starts from the initial prediction
  for (int32_t y = 0; y < f.Height; ++y) {
    T* cur = out + size_t(y) * rowValues;
    const T* prev = y > 0 ? cur - rowValues : nullptr;
    // The first line of the scan and of each restart interval is predicted
    // from the left only (T.81 H.1.2.1).
    bool firstLine = y == 0;
    int32_t x = 0;
    while (x < f.Width) {
      if (interval > 0 && mcusLeft == 0) {
        if (!br.Restart(restarts++ % 8, skipped)) return Result::Truncated;
        mcusLeft = interval;
        reset = true;
        firstLine = true;
      }
      const int32_t n = interval > 0 ? std::min(f.Width - x, mcusLeft) : f.Width - x;
      for (int32_t c = 0; c < f.Components; ++c) {
        const size_t i = size_t(x) * size_t(f.Components) + size_t(c);
        int32_t pred;
        if (reset) {
          pred = initial;
        } else if (x == 0) {
          pred = prev[i] >> pt;
        } else {
          const int32_t ra = cur[i - size_t(f.Components)] >> pt;
          pred = firstLine ? ra : PredictAny(info.Predictor, ra, prev[i] >> pt, prev[i - size_t(f.Components)] >> pt);
        }
        int32_t diff;
        if (!DecodeDiff(br, *ctx.Tables[c], diff)) return Result::Corrupt;
        const int32_t value = (pred + diff) & 0xFFFF;
        seen |= uint32_t(value);
        cur[i] = T(value << pt);
      }
      reset = false;
      if (!(firstLine ? oneDim : twoDim)(ctx, cur, prev, x + 1, x + n)) return Result::Corrupt;
      if (br.Overrun()) return Result::Truncated;
      x += n;
      if (interval > 0) mcusLeft -= n;
    }
    if (rowsDone && !rowsDone(y + 1)) return Result::Stopped;
  }
  if (skipped || br.BytesLeftOver() || (seen >> (f.Precision - pt)) != 0) return Result::DecodedDamaged;
  return Result::Ok;
}

template <typename T>
Result Decode(std::span<const uint8_t> data, std::span<T> out, const TLosslessJpegRows& rowsDone) {
  TStreamInfo info;
  if (Result r = ParseStream(data, info, false); r != Result::Ok) return r;
  const TLosslessJpegFrame& f = info.Frame;
  const bool wantsBytes = f.Precision <= 8;
  const uint64_t values = uint64_t(f.Width) * uint64_t(f.Height) * uint64_t(f.Components);
  if (wantsBytes != (sizeof(T) == 1) || values != out.size()) return Result::SizeMismatch;
  return f.Components == 1 ? DecodeScan<T, true>(data, info, out.data(), rowsDone)
                           : DecodeScan<T, false>(data, info, out.data(), rowsDone);
}

}  // namespace

TLosslessJpegResult ReadLosslessJpegFrame(std::span<const uint8_t> data, TLosslessJpegFrame& frame) {
  TStreamInfo info;
  const Result r = ParseStream(data, info, true);
  if (r == Result::Ok) frame = info.Frame;
  return r;
}

TLosslessJpegResult DecodeLosslessJpeg(std::span<const uint8_t> data, std::span<uint8_t> out,
                                       const TLosslessJpegRows& rowsDone) {
  return Decode(data, out, rowsDone);
}

TLosslessJpegResult DecodeLosslessJpeg(std::span<const uint8_t> data, std::span<uint16_t> out,
                                       const TLosslessJpegRows& rowsDone) {
  return Decode(data, out, rowsDone);
}
