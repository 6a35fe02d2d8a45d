#pragma once
// The attributes of a DICOM data set that describe its picture (groups
// 0002 and 0028 of the data set itself), as the element walk takes them,
// and the transfer syntaxes that say how the pixel data are coded.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kBigEndianSyntax = "1.2.840.10008.1.2.2";
inline constexpr std::string_view kDeflatedSyntax = "1.2.840.10008.1.2.1.99";
inline constexpr std::string_view kJpegBaselineSyntax = "1.2.840.10008.1.2.4.50";
inline constexpr std::string_view kJpegLosslessSyntax = "1.2.840.10008.1.2.4.57";
inline constexpr std::string_view kJpegLosslessSv1Syntax = "1.2.840.10008.1.2.4.70";
inline constexpr std::string_view kRleSyntax = "1.2.840.10008.1.2.5";

enum class TPixelCoding : uint8_t { Native, Rle, JpegBaseline, JpegLossless, Other };

// One palette colour lookup table (PS3.3 C.7.6.3.1.5): the descriptor
// (entries, 0 meaning 65536; the first index mapped; bits per entry) and
// the entries' bytes as stored.
struct TPaletteLut {
  int64_t Entries = 0;
  int32_t First = 0;
  int32_t Bits = 0;
  std::vector<uint8_t> Data;
};

struct TDicomAttributes {
  bool LittleEndian = true;
  std::string TransferSyntax;
  int64_t MetaEnd = -1;  // offset where the meta group ends, from (0002,0000)
  int32_t SamplesPerPixel = 1;
  std::string Photometric;
  int32_t PlanarConfiguration = 0;
  int32_t Frames = 1;
  int32_t PixelRepresentation = 0;
  int32_t Columns = 0;
  int32_t Rows = 0;
  int32_t BitsAllocated = 0;
  int32_t BitsStored = 0;
  int32_t HighBit = -1;
  double WindowCenter = -1.0;
  double WindowWidth = -1.0;
  double RescaleIntercept = 0.0;
  double RescaleSlope = 1.0;
  std::array<TPaletteLut, 3> Palette;  // red, green, blue

  TPixelCoding Coding() const {
    if (TransferSyntax == kJpegBaselineSyntax) return TPixelCoding::JpegBaseline;
    if (TransferSyntax == kJpegLosslessSyntax || TransferSyntax == kJpegLosslessSv1Syntax)
      return TPixelCoding::JpegLossless;
    if (TransferSyntax == kRleSyntax) return TPixelCoding::Rle;
    return TPixelCoding::Native;
  }
  bool Monochrome1() const { return Photometric == "MONOCHROME1"; }
  bool PaletteColour() const { return Photometric == "PALETTE COLOR" && SamplesPerPixel == 1; }
  // Luma and chroma, every pixel (YBR_FULL) or chroma shared by two
  // pixels in a row (YBR_FULL_422, stored Y Y Cb Cr); 8-bit samples.
  bool FullYbr() const { return Photometric == "YBR_FULL" && SamplesPerPixel == 3 && BitsAllocated == 8; }
  bool Ybr422() const { return Photometric == "YBR_FULL_422" && SamplesPerPixel == 3 && BitsAllocated == 8; }
};

// The transfer syntax of a picture this reader does not decode, as the
// text of the refusal ("uses transfer syntax JPEG-LS"); empty when it
// decodes it, or when encapsulated data come with a syntax of native data
// (or none), which is damage rather than a variant.
std::string UndecodedSyntax(const TDicomAttributes& a, bool encapsulated);

// Applies an element of groups 0002 and 0028 to the attributes: its value,
// whether it holds a single number (`number`), and the offset after it.
void TakeAttribute(uint16_t group, uint16_t element, const std::vector<uint8_t>& value, bool single, int64_t number,
                   int64_t offsetAfter, TDicomAttributes& a);
