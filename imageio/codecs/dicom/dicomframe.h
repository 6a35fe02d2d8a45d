#pragma once
// One frame of a DICOM data set's pixel data decoded into the picture:
// native samples, or an encapsulated frame (its fragments joined) of RLE,
// lossless JPEG or baseline JPEG; then the samples' meaning applied
// (dicomtone.h). Why a frame cannot be decoded is kept as its refusal.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/codecs/dicom/dicomattributes.h"
#include "imageio/codecs/dicom/dicombounds.h"
#include "imageio/codecs/dicom/dicomtone.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"

struct TFrameDecoder {
  TIEBoundedReader& In;  // at the pixel data value, limited to it
  TDicomAttributes& A;
  TIEBitmap& Bmp;
  TIOProgressRecord& Progress;
  int32_t Index;  // frame
  // The pixel data element's stated length; -1 (undefined) for
  // encapsulated data.
  int64_t Stated;
  bool Decoded = false;  // the bitmap holds this frame's buffer
  // The pixels the data delivered, row by row from the top: fewer than
  // the picture's in a cut file.
  int64_t Reached = INT64_MAX;
  // The encapsulated data end inside a fragment or before the sequence's
  // end: a cut file, whatever the frame's decoder makes of what is there.
  bool Cut = false;
  // Why decoding stopped, when the decoder knows better than the reader's
  // position (a variant not read, an attribute missing); the text
  // completes "it ...".
  TIEAbortKind Refusal = iearNone;
  std::string RefusalText{};

  bool Refuse(TIEAbortKind kind, std::string text = {}) {
    if (Refusal == iearNone) {
      Refusal = kind;
      RefusalText = std::move(text);
    }
    return false;
  }
  // The file ends before the pixel data do: before the native element's
  // stated end, or inside the encapsulated sequence.
  bool FileCut() const { return Stated >= 0 ? In.Size() < Stated : Cut; }
  // Data that end before the frame does: in a cut file the reader's
  // position tells it (incomplete); whole pixel data too short for Rows
  // and Columns contradict them. False.
  bool DataShort() {
    if (!FileCut()) Refuse(iearDamaged, "has too little pixel data for its Rows and Columns");
    return false;
  }
  // The attributes a native or RLE frame is decoded from.
  bool SamplesReadable() {
    if (A.Rows <= 0) return Refuse(iearDamaged, "has no Rows attribute");
    if (A.Columns <= 0) return Refuse(iearDamaged, "has no Columns attribute");
    if (A.BitsAllocated <= 0) return Refuse(iearDamaged, "has no Bits Allocated attribute");
    if (A.BitsAllocated != 8 && A.BitsAllocated != 16)
      return Refuse(iearUnsupported, "uses " + std::to_string(A.BitsAllocated) + "-bit samples");
    if (A.SamplesPerPixel != 1 && A.SamplesPerPixel != 3)
      return Refuse(iearUnsupported, "has " + std::to_string(A.SamplesPerPixel) + " samples a pixel");
    return true;
  }

  int32_t BytesPerSample() const { return A.BitsAllocated <= 8 ? 1 : 2; }
  TIEPixelFormat Format() const {
    if (A.SamplesPerPixel == 3 && A.BitsAllocated == 8) return ie24RGB;
    if (A.SamplesPerPixel == 3 && A.BitsAllocated == 16) return ieRGB48;
    if (A.SamplesPerPixel == 1 && A.BitsAllocated == 8) return ie8g;
    if (A.SamplesPerPixel == 1 && A.BitsAllocated == 16) return ieGray16;
    return ieNoFormat;
  }
  // Stored values of one frame: YBR_FULL_422 keeps two per pixel.
  int64_t FrameBytes() const {
    const int64_t values = A.Ybr422() ? 2 : A.SamplesPerPixel;
    return int64_t(A.Columns) * A.Rows * values * BytesPerSample();
  }
  bool Allocate(TIEPixelFormat f, int64_t dataBytes, int64_t ratio) {
    if (f == ieNoFormat || A.Columns <= 0 || A.Rows <= 0) return false;
    // Data far shorter than the frame they claim: most of it is missing.
    if (!ClaimJustified(FrameBytes(), dataBytes, ratio)) return FileCut() ? Refuse(iearTruncated) : DataShort();
    Progress.PerUnit = 100.0 / A.Rows;
    Decoded = Bmp.Allocate(A.Columns, A.Rows, f);
    return Decoded || Refuse(iearTooLarge);
  }
  // The post-processing of a decoded bitmap. Native 8-bit gray is scaled
  // from Bits Stored; gray of the coded transfer syntaxes and every 16-bit
  // gray picture is rescaled, windowed and stretched. Colour pictures keep
  // their samples: rescale and window apply to monochrome pictures only.
  // False for broken palette tables and when the owner stopped it.
  bool Finish(bool coded) {
    if (!Tone(coded)) return false;
    // Pixels the data never reached are black, whatever the memory held
    // and whatever the tone made of them.
    return Reached >= int64_t(Bmp.Width) * Bmp.Height || ClearUnreached(Bmp, Reached, Progress);
  }
  // Between two rows of a pass after the decoding (which reported every
  // row already).
  bool GoOnAfter(int32_t y) const { return DicomGoOn(Progress, y, Bmp.Height); }
  // Finish's steps for the samples' meaning: palette, bits, window.
  bool Tone(bool coded) {
    if (A.PaletteColour() && (Bmp.PixelFormat == ieGray16 || Bmp.PixelFormat == ie8g)) {
      const bool wide = Bmp.PixelFormat == ieGray16;
      const TSampleBits bits(A, wide ? 16 : 8);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        if (wide)
          PrepareRow16(static_cast<uint16_t*>(Bmp.GetScanline(y)), Bmp.Width, bits);
        else
          PrepareRow8(static_cast<uint8_t*>(Bmp.GetScanline(y)), Bmp.Width, bits);
      }
      return ApplyPalette(Bmp, A, Progress);
    }
    if (Bmp.PixelFormat == ieGray16) {
      const TSampleBits bits(A, 16);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        PrepareRow16(static_cast<uint16_t*>(Bmp.GetScanline(y)), Bmp.Width, bits);
      }
      return DicomWindow16(Bmp, A, Reached, Progress) && (!A.Monochrome1() || DicomInvert16(Bmp, Progress));
    }
    if (Bmp.PixelFormat == ie8g) {
      const TSampleBits bits(A, 8);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        uint8_t* row = static_cast<uint8_t*>(Bmp.GetScanline(y));
        if (coded)
          PrepareRow8(row, Bmp.Width, bits);
        else
          ScaleRow8(row, Bmp.Width, bits, A.BitsStored);
      }
      if (coded && !DicomWindow8(Bmp, A, Reached, Progress)) return false;
      return !A.Monochrome1() || DicomInvert8(Bmp, Progress);
    }
    if (Bmp.PixelFormat == ieRGB48) {
      // Samples of fewer than 16 bits fill the word.
      const TSampleBits bits(A, 16);
      const int32_t up = 16 - std::clamp(A.BitsStored, 1, 16);
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        uint16_t* row = static_cast<uint16_t*>(Bmp.GetScanline(y));
        for (int32_t i = 0; i < Bmp.Width * 3; ++i) row[i] = uint16_t(((row[i] >> bits.Shift) & bits.Mask) << up);
      }
    } else if (Bmp.PixelFormat == ie24RGB && A.FullYbr() && A.Coding() != TPixelCoding::JpegBaseline) {
      for (int32_t y = 0; y < Bmp.Height; ++y) {
        if (!GoOnAfter(y)) return false;
        YbrRowToRgb(static_cast<uint8_t*>(Bmp.GetScanline(y)), Bmp.Width);
      }
    }
    return true;
  }

  bool Native();
  bool Encapsulated();
  bool ReadFragments(std::vector<uint8_t>& frame);
  bool Rle(const std::vector<uint8_t>& frame);
  bool Lossless(const std::vector<uint8_t>& frame);
  bool Baseline(std::vector<uint8_t>& frame);
};

// Stores pixel x of a decoded row from its samples (red, green, blue).
void PutColour(uint8_t* row, TIEPixelFormat f, int32_t x, uint32_t r, uint32_t g, uint32_t b);
