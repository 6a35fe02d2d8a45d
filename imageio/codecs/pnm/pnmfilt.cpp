#include "imageio/codecs/pnm/pnmfilt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/codecs/picturetoolarge.h"
#include "imageio/codecs/writercopy.h"
#include "imageio/formatprobes.h"
#include "imageio/ioparams.h"
#include "imageio/probesource.h"
#include "imageio/rowcolorconverter.h"
#include "imagemodel/iehelpers.h"
#include "imagemodel/iestreams.h"

namespace {

// A cut binary raster still loads (its missing rows zero) when the data
// holds at least 1/kMinDataFraction of it; a plain raster likewise, one
// byte per sample at least.
constexpr int64_t kMinDataFraction = 8;
constexpr int64_t kReadAhead = 64 * 1024;

struct PxmHeader {
  char kind = 0;  // '1' .. '6'
  int64_t width = 0;
  int64_t height = 0;
  int64_t maximum = 0;
  uint64_t rasterOffset = 0;  // from the start of the file
};

// A header number: its decimal value, or -1 when the token is not one.
// Values beyond 32 bits read as too large rather than wrapping.
int64_t TokenValue(const std::string& token) {
  if (token.empty() || token.size() > 12) return token.empty() || token[0] < '0' || token[0] > '9' ? -1 : INT64_MAX;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return -1;
  return value;
}

// Why a header cannot be used: the kind, and the text that completes
// "it ..." (empty when there is nothing to add).
struct PxmRefusal {
  TIEAbortKind kind = iearNone;
  const char* text = "";
};

// Reads the header tokens; a refusal when it holds no usable magic, width
// and height. Comments go to `comments`.
PxmRefusal ReadHeader(TStream& stream, PxmHeader& h, std::vector<std::string>& comments) {
  const TIEStreamProbeSource src(stream);
  uint64_t offset = 0;
  int field = 0;  // 0 magic, 1 width, 2 height, 3 maximum
  // A header never needs this many tokens; a file of nothing but comments
  // is not read to its end.
  int tokens = 0;
  for (; tokens < 100000 && offset < src.Size() && field < 4; ++tokens) {
    const std::string token = ReadPxmToken(src, offset);
    if (token.empty()) break;
    if (token[0] == '#') {
      comments.push_back(token.substr(1));
      continue;
    }
    if (field == 0) {
      // The other members of the family: the arbitrary map and the
      // floating-point maps.
      if (token == "P7") return {iearUnsupported, "is a PAM file (P7)"};
      if (token == "PF" || token == "Pf") return {iearUnsupported, "holds floating-point samples (PFM)"};
      if (token.size() != 2 || token[0] != 'P' || token[1] < '1' || token[1] > '6')
        return {iearDamaged, "has no PNM signature"};
      h.kind = token[1];
      field = 1;
      continue;
    }
    const int64_t v = TokenValue(token);
    if (field == 1) {
      h.width = v;
      if (v != 0) field = 2;  // a width that reads 0 is read again
    } else if (field == 2) {
      h.height = v;
      if (h.kind == '1' || h.kind == '4') {
        h.maximum = 1;
        field = 4;
      } else if (v != 0) {
        field = 3;
      }
    } else {
      h.maximum = v;
      field = 4;
    }
  }
  h.rasterOffset = offset;
  if (field < 4) {
    // The data ended inside the header, or the comments went on for ever.
    if (offset >= src.Size()) return {iearTruncated};
    return {iearDamaged, tokens >= 100000 ? "holds no header among its comments" : "has no complete header"};
  }
  if (h.width < 1 || h.height < 1) return {iearDamaged, "states no picture size"};
  return {};
}

// Bytes of a plain raster, one at a time; '#' comments are passed over.
class PlainScanner {
 public:
  explicit PlainScanner(TIEBoundedReader& in) : in_(in) {}
  // The next byte, or -1 at the end of the data.
  int Next() { return in_.Remaining() > 0 ? in_.U8() : -1; }
  // The next number token, saturated at 32 bits; -1 at the end of the data
  // and for a token that is not a number (a signed one too: samples have
  // no sign).
  int64_t NextNumber(bool& ended) {
    int c = Next();
    for (;;) {
      while (c >= 0 && !IsAlnum(c) && !IsSign(c) && c != '#') c = Next();
      if (c != '#') break;
      while (c >= 0 && c != 10 && c != 13) c = Next();
    }
    if (c < 0) {
      ended = true;
      return -1;
    }
    int64_t value = 0;
    bool number = !IsSign(c);
    if (!number) c = Next();
    for (; c >= 0 && IsAlnum(c); c = Next()) {
      if (c < '0' || c > '9')
        number = false;
      else
        value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
    }
    return number ? value : -1;
  }
  static bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsSign(int c) { return c == '-' || c == '+'; }

 private:
  TIEBoundedReader& in_;
};

// Sample value v of maximum m as 8 bits: Trunc(v / m x 255); values above
// the maximum are clamped to it rather than wrapping.
inline uint8_t ScaleTo8(int64_t v, int64_t m) { return v >= m ? 255 : v <= 0 ? 0 : uint8_t(v * 255 / m); }
inline uint16_t ScaleTo16(int64_t v, int64_t m) { return v >= m ? 65535 : uint16_t(v * 65535 / m); }

std::array<uint8_t, 256> ScaleTable(int64_t maximum) {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[size_t(v)] = ScaleTo8(v, maximum);
  return t;
}

// What a raster read mended: samples that are no number or exceed the
// maximum (read as 0 and as the maximum).
struct TRasterFaults {
  bool badSamples = false;
};

void ZeroRows(TIEBitmap& bitmap, int32_t from) {
  for (int32_t y = from; y < bitmap.Height; ++y) std::memset(bitmap.GetScanline(y), 0, size_t(bitmap.RowLen));
}

// P1: '0' white, '1' black, white space and '#' comments between them;
// any other byte is passed over as a bad sample. Returns the rows done.
int32_t ReadPlainBits(TIEBoundedReader& in, TIEBitmap& bitmap, TIOProgressRecord& progress, TRasterFaults& faults) {
  PlainScanner scan(in);
  const int32_t width = bitmap.Width;
  int32_t y = 0;
  for (; y < bitmap.Height && !progress.IsAborting(); ++y) {
    auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    std::memset(row, 0, size_t(bitmap.RowLen));
    for (int32_t x = 0; x < width;) {
      int c = scan.Next();
      if (c < 0) return y;
      if (c == '#')
        while (c >= 0 && c != 10 && c != 13) c = scan.Next();
      if (c == '0') row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      if (c == '0' || c == '1')
        ++x;
      else if (c > ' ')
        faults.badSamples = true;
    }
    progress.ReportRow(y + 1);
  }
  return y;
}

// P2 and P3: one or three decimal samples a pixel.
int32_t ReadPlainSamples(TIEBoundedReader& in, TIEBitmap& bitmap, int64_t maximum, bool color,
                         TIOProgressRecord& progress, TRasterFaults& faults) {
  PlainScanner scan(in);
  const int32_t width = bitmap.Width;
  bool ended = false;
  // A token that is no number reads -1; both it and one above the maximum
  // are bad samples.
  auto sample = [&] {
    const int64_t v = scan.NextNumber(ended);
    if ((v < 0 && !ended) || v > maximum) faults.badSamples = true;
    return ScaleTo8(v, maximum);
  };
  int32_t y = 0;
  for (; y < bitmap.Height && !progress.IsAborting(); ++y) {
    auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* px = row + 3 * size_t(x);
      if (color) {
        const uint8_t r = sample();
        const uint8_t g = sample();
        px[0] = sample();
        px[1] = g;
        px[2] = r;
      } else {
        px[0] = px[1] = px[2] = sample();
      }
    }
    if (ended) return y;
    progress.ReportRow(y + 1);
  }
  return y;
}

// P4, P5 and P6: binary rows, top row first.
int32_t ReadBinaryRows(TIEBoundedReader& in, TIEBitmap& bitmap, const PxmHeader& h, bool wide,
                       TIOProgressRecord& progress, TRasterFaults& faults) {
  const int32_t width = bitmap.Width;
  const int64_t samples = h.kind == '6' ? 3 : 1;
  const int64_t fileRowLen = h.kind == '4' ? (int64_t(width) + 7) / 8 : int64_t(width) * samples * (wide ? 2 : 1);
  const bool direct = h.kind == '4' || (h.kind == '6' && !wide) || bitmap.PixelFormat == ieRGB48;
  std::vector<uint8_t> buffer(direct ? 0 : size_t(fileRowLen));
  const std::array<uint8_t, 256> scale = ScaleTable(h.maximum);
  // The largest sample of the raster, against its maximum.
  int64_t highest = 0;
  int32_t y = 0;
  for (; y < bitmap.Height && !progress.IsAborting(); ++y) {
    auto* row = static_cast<uint8_t*>(bitmap.GetScanline(y));
    uint8_t* src = direct ? row : buffer.data();
    const int64_t got = in.ReadUpTo(src, fileRowLen);
    if (got < fileRowLen) {
      // The rest of a cut row stays zero, like the rows after it.
      std::memset(src + got, 0, size_t(fileRowLen - got));
    }
    if (h.kind == '4') {
      // PNM bit 1 is black, ie1g bit 1 is white.
      InvertBytes(row, fileRowLen);
    } else if (bitmap.PixelFormat == ieRGB48) {
      auto* s = reinterpret_cast<uint16_t*>(row);
      for (int64_t i = 0; i < int64_t(width) * 3; ++i) {
        const uint16_t v = uint16_t((src[2 * i] << 8) | src[2 * i + 1]);
        highest = std::max<int64_t>(highest, v);
        s[i] = h.maximum == 65535 ? v : ScaleTo16(v, h.maximum);
      }
    } else if (wide) {
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* s = src + size_t(x) * size_t(samples) * 2;
        uint8_t* d = row + 3 * size_t(x);
        if (samples == 3) {
          highest = std::max(
              {highest, int64_t((s[0] << 8) | s[1]), int64_t((s[2] << 8) | s[3]), int64_t((s[4] << 8) | s[5])});
          d[2] = ScaleTo8((s[0] << 8) | s[1], h.maximum);
          d[1] = ScaleTo8((s[2] << 8) | s[3], h.maximum);
          d[0] = ScaleTo8((s[4] << 8) | s[5], h.maximum);
        } else {
          highest = std::max(highest, int64_t((s[0] << 8) | s[1]));
          d[0] = d[1] = d[2] = ScaleTo8((s[0] << 8) | s[1], h.maximum);
        }
      }
    } else if (h.kind == '6') {
      if (h.maximum != 255) {
        for (int64_t i = 0; i < fileRowLen; ++i) {
          highest = std::max<int64_t>(highest, row[i]);
          row[i] = scale[row[i]];
        }
      }
      SwapRBRow(row, width);
    } else {
      for (int32_t x = 0; x < width; ++x) {
        highest = std::max<int64_t>(highest, src[x]);
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = scale[src[x]];
      }
    }
    faults.badSamples |= highest > h.maximum;
    if (got < fileRowLen) return y + (got > 0 ? 1 : 0);
    progress.ReportRow(y + 1);
  }
  return y;
}

}  // namespace

void ReadPxm(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress, bool preview) {
  params.PXM_Comments.clear();
  PxmHeader h;
  if (const PxmRefusal refusal = ReadHeader(stream, h, params.PXM_Comments); refusal.kind != iearNone) {
    progress.Abort(refusal.kind, refusal.text);
    return;
  }
  if (h.width > INT32_MAX || h.height > INT32_MAX) {
    AbortPictureTooLarge(progress, h.width, h.height);
    return;
  }
  params.ColorMap.clear();
  params.ColorMapCount = 0;
  params.Width = int32_t(h.width);
  params.Height = int32_t(h.height);
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  // A maximum of 0 or one that is no number gives no scale; the format
  // allows none above 65535.
  if (h.maximum < 1 || h.maximum > 65535) {
    progress.Abort(iearDamaged,
                   h.maximum < 1 ? "states no maximum sample value" : "states a maximum sample value above 65535");
    return;
  }
  const bool bits = h.kind == '1' || h.kind == '4';
  const bool color = h.kind == '3' || h.kind == '6';
  const bool wide = h.maximum > 255 && (h.kind == '5' || h.kind == '6');
  params.BitsPerSample = bits ? 1 : wide && h.kind == '6' ? 16 : 8;
  params.SamplesPerPixel = color ? 3 : 1;
  if (preview) return;

  const int64_t start = stream.Position();
  stream.SetPosition(start + int64_t(h.rasterOffset));
  TIEBoundedReader in(stream, -1, kReadAhead);
  // Products of absurd sizes are -1 (CheckedMul), which no data justify.
  const int64_t pixels = CheckedMul(h.width, h.height);
  const bool plain = h.kind <= '3';
  const int64_t claimed = plain           ? CheckedMul(pixels, color ? 3 : 1)
                          : h.kind == '4' ? CheckedMul((h.width + 7) / 8, h.height)
                                          : CheckedMul(pixels, (color ? 3 : 1) * (wide ? 2 : 1));
  const TIEPixelFormat pf = bits ? ie1g : (wide && color && params.IsNativePixelFormat) ? ieRGB48 : ie24RGB;
  if (!in.Justifies(claimed, kMinDataFraction)) {
    progress.Abort(iearTruncated);
    return;
  }
  if (!bitmap.Allocate(int32_t(h.width), int32_t(h.height), pf)) {
    AbortPictureTooLarge(progress, h.width, h.height);
    return;
  }
  progress.PerUnit = 100.0 / double(h.height);
  int32_t done = 0;
  TRasterFaults faults;
  switch (h.kind) {
    case '1':
      done = ReadPlainBits(in, bitmap, progress, faults);
      break;
    case '2':
    case '3':
      done = ReadPlainSamples(in, bitmap, h.maximum, color, progress, faults);
      break;
    default:
      done = ReadBinaryRows(in, bitmap, h, wide, progress, faults);
      break;
  }
  if (progress.IsAborting()) {
    // Stopped by the owner: nothing is wrong with the file, and the rows
    // not reached are left as they are (clearing them would be a pass over
    // the rest of a large picture after the Cancel).
  } else if (done < bitmap.Height || !in.Ok()) {
    // The plain kinds read to the end of the data without failing a read.
    progress.Abort(in.Ok() && in.Remaining() == 0 ? iearTruncated : in.FailureKind());
    ZeroRows(bitmap, done);
  } else if (faults.badSamples) {
    progress.Warn(iearDamaged, "has samples that are no number or exceed its maximum sample value");
  }
  bitmap.ReleaseMappedRows();
}

// --- writing ---

namespace {

enum class PxmKind { Bits, Gray, Color16From8, Color16, Color8 };

// The depth asked for decides; a 1-bit picture asked for nothing else is
// written as a bitmap.
PxmKind ChooseKind(const TIEBitmap& bitmap, const TIOParamsVals& params) {
  if (params.BitsPerSample == 1 && params.SamplesPerPixel == 1) return PxmKind::Bits;
  if (params.BitsPerSample == 8 && params.SamplesPerPixel == 1) return PxmKind::Gray;
  if (bitmap.PixelFormat == ie1g) return PxmKind::Bits;
  if (bitmap.PixelFormat == ieRGB48) return PxmKind::Color16;
  if (params.BitsPerSample == 16 && params.SamplesPerPixel == 3) return PxmKind::Color16From8;
  return PxmKind::Color8;
}

}  // namespace

void WritePxm(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress) {
  if (bitmap.IsEmpty()) {
    progress.Abort(iearUnsupported, "has no pixels");
    return;
  }
  const PxmKind kind = ChooseKind(bitmap, params);
  // Each kind reads rows of one pixel format; any other source is written
  // from a converted copy, the caller's bitmap untouched.
  const TIEPixelFormat need = kind == PxmKind::Bits ? ie1g : kind == PxmKind::Color16 ? ieRGB48 : ie24RGB;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = BitmapInFormat(bitmap, need, copy);
  if (!src) {
    progress.Abort(iearTooLarge);  // no memory for the converted copy
    return;
  }
  const int32_t width = src->Width, height = src->Height;

  std::string header = kind == PxmKind::Bits ? "P4 " : kind == PxmKind::Gray ? "P5 " : "P6 ";
  for (const std::string& line : params.PXM_Comments) header += "\n# " + line + "\n";
  header += std::to_string(width) + " " + std::to_string(height);
  if (kind == PxmKind::Gray || kind == PxmKind::Color8) header += " 255";
  if (kind == PxmKind::Color16 || kind == PxmKind::Color16From8) header += " 65535";
  header += "\n";
  WriteOrAbort(stream, progress, header.data(), int64_t(header.size()));

  const int64_t rowBytes = kind == PxmKind::Bits     ? (int64_t(width) + 7) / 8
                           : kind == PxmKind::Gray   ? int64_t(width)
                           : kind == PxmKind::Color8 ? int64_t(width) * 3
                                                     : int64_t(width) * 6;
  std::vector<uint8_t> out(size_t(rowBytes) + 8);
  progress.PerUnit = 100.0 / height;
  for (int32_t y = 0; y < height; ++y) {
    const auto* row = static_cast<const uint8_t*>(src->GetScanline(y));
    switch (kind) {
      case PxmKind::Bits:
        std::memcpy(out.data(), row, size_t(rowBytes));
        InvertBytes(out.data(), rowBytes);
        break;
      case PxmKind::Gray:
        ConvertRowColors(row, ierfBGR, out.data(), ierfGray8, width, &params);
        break;
      case PxmKind::Color8:
        CopySwapRBRow(out.data(), row, width);
        break;
      case PxmKind::Color16From8:
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t* p = row + 3 * size_t(x);
          uint8_t* d = out.data() + 6 * size_t(x);
          d[0] = d[1] = p[2];
          d[2] = d[3] = p[1];
          d[4] = d[5] = p[0];
        }
        break;
      case PxmKind::Color16: {
        const auto* s = reinterpret_cast<const uint16_t*>(row);
        for (int64_t i = 0; i < int64_t(width) * 3; ++i) {
          out[size_t(2 * i)] = uint8_t(s[i] >> 8);
          out[size_t(2 * i + 1)] = uint8_t(s[i]);
        }
        break;
      }
    }
    WriteOrAbort(stream, progress, out.data(), rowBytes);
    progress.ReportRow(y + 1);
    if (progress.IsAborting()) break;
  }
  src->ReleaseMappedRows();
}
