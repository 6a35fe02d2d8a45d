#pragma once
// TIOParamsVals: the per-image parameter and metadata object. Every reader
// fills it (size, sample layout, resolution, file name and type, page
// index and count, per-format options as found in the file, EXIF and GPS
// fields, IPTC datasets, JPEG markers, XMP text, annotations, DICOM
// elements) and every writer takes its options from it.
//
// The plain fields are listed once, in ioparams_fields.h; defaults, the
// two resets, Assign and AssignCompressionParams are generated from that
// list. Fields whose setters keep copies in step are written through their
// Set... accessors.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/iofiletype.h"
#include "imageio/ioparams_fields.h"
#include "imageio/lzwhooks.h"
#include "imageio/metadata_annot.h"
#include "imageio/metadata_dicom.h"
#include "imageio/metadata_iptc.h"
#include "imageio/metadata_markers.h"
#include "imageio/metadata_tags.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieicc.h"

// What a parameters object needs of the IO component that owns it: its
// working bitmap (for the default size) and the resolution setters of the
// view attached to it.
class TIOParamsOwner {
 public:
  // The owner's working bitmap, or none.
  virtual TIEBitmap* GetBitmap() = 0;
  // Passes a resolution on to the attached view; nothing when there is none.
  virtual void SetViewDpiX(int32_t dpi) = 0;
  virtual void SetViewDpiY(int32_t dpi) = 0;

 protected:
  ~TIOParamsOwner() = default;
};

using TIEStringList = std::vector<std::string>;
using TIEColorMap = std::vector<TRGB>;
using TIEDoubles2 = std::array<double, 2>;
using TIEDoubles3 = std::array<double, 3>;
using TIEDoubles6 = std::array<double, 6>;
using TIEIntegers2 = std::array<int32_t, 2>;

// The EXIF and GPS tags the metadata holds: those a reader found in the
// file and those set through Mark. Writers store a field that is marked
// here or whose value differs from its cleared one, never a cleared value
// no one gave (an exposure time of 0, a flash that did not fire). Keys are
// tag numbers; GPS tags are kGps + their number.
struct TIEExifPresence {
  static constexpr uint32_t kGps = 0x10000;
  std::vector<uint32_t> Keys;  // sorted, each once

  bool Has(uint32_t key) const;
  void Mark(uint32_t key);
  friend bool operator==(const TIEExifPresence&, const TIEExifPresence&) = default;
};

// The EXIF and GPS rationals as a file gave them, by key (as in
// TIEExifPresence) and item of the tag. A writer stores a field that still
// holds the value read with the numerator and denominator it was read
// with (an exposure of 1/60 stays 1/60, not 16667/1000000); a value set
// since is stored from the number.
struct TIEExifRationals {
  struct TItem {
    uint32_t Key = 0;
    uint32_t Index = 0;
    int64_t Numerator = 0;
    int64_t Denominator = 1;
    friend bool operator==(const TItem&, const TItem&) = default;
  };
  std::vector<TItem> Items;

  void Keep(uint32_t key, uint32_t index, int64_t numerator, int64_t denominator);
  // The item kept for the key and index when it still gives `value`, or
  // nullptr.
  const TItem* Find(uint32_t key, uint32_t index, double value) const;
  friend bool operator==(const TIEExifRationals&, const TIEExifRationals&) = default;
};

// One image size of an icon file to write.
struct TIEIcoSize {
  int32_t Width = 0;
  int32_t Height = 0;
  friend bool operator==(const TIEIcoSize&, const TIEIcoSize&) = default;
};
using TIEIcoSizes = std::array<TIEIcoSize, 16>;
using TIEIcoBitCounts = std::array<int32_t, 16>;

// Flags of the field table.
enum : unsigned {
  pfInfo = 1,       // cleared by ResetInfo
  pfExif = 2,       // cleared by ResetEXIF
  pfNoDefault = 4,  // not set by the default loop of SetDefaultParams
  pfNoAssign = 8,   // not copied by the value loop of Assign
  pfSaving = 16,    // a saving option: copied by AssignCompressionParams
};

class TIOParamsVals {
 public:
  explicit TIOParamsVals(TIOParamsOwner* owner = nullptr);
  ~TIOParamsVals();
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  // Every field to its default.
  void SetDefaultParams();
  // Clears the per-image information before a load; saving options stay,
  // so a loaded file can be saved again with the options it was read with.
  void ResetInfo();
  // Clears the EXIF and GPS fields and the thumbnail, and drops the first
  // EXIF APP1 marker.
  void ResetEXIF();
  // Deep copy of nearly every field, the lazily created objects included
  // (not the owner, the video-file counts,
  // the JPEG warning counts or IsNativePixelFormat).
  void Assign(const TIOParamsVals& source);
  // Copies only the saving options.
  void AssignCompressionParams(const TIOParamsVals& source);
  // The one-line description of the loaded file: the format's name, its
  // first extension and a word on its options.
  std::string GetFormatInfoText() const;
  // The resource policy of a load with these parameters.
  TIEResourceLimits LoadLimits() const {
    return TIEResourceLimits{MaxPicturePixels, MaxLoadMemory, MaxLoadProcessorSeconds};
  }

  // --- accessors that keep copies in step ---
  void SetDpiX(int32_t value);
  void SetDpiY(int32_t value);
  void SetEXIF_XResolution(double value);
  void SetEXIF_YResolution(double value);
  void SetImageIndex(int32_t value);
  void SetImageCount(int32_t value);
  void SetLoadEXIFThumbnail(bool value);
  void SetRAWLoadEXIFThumbnail(bool value) { RAW_LoadEXIFThumbnail = value; }
  void SetTIFF_Orientation(int32_t value);
  void SetEXIF_Orientation(int32_t value) { SetTIFF_Orientation(value); }

  // Elements of the EXIF arrays; an index out of range reads 0 and writes
  // nothing.
  int32_t GetEXIF_ISOSpeedRatings(int index) const;
  void SetEXIF_ISOSpeedRatings(int index, int32_t value);
  double GetEXIF_WhitePoint(int index) const;
  void SetEXIF_WhitePoint(int index, double value);
  double GetEXIF_PrimaryChromaticities(int index) const;
  void SetEXIF_PrimaryChromaticities(int index, double value);
  double GetEXIF_YCbCrCoefficients(int index) const;
  void SetEXIF_YCbCrCoefficients(int index, double value);
  double GetEXIF_ReferenceBlackWhite(int index) const;
  void SetEXIF_ReferenceBlackWhite(int index, double value);

  // The annotation list, created on first use with this object as its
  // parameters link.
  TIEImagingAnnot* GetImagingAnnot();
  // The ICC profile objects, created on first use: the input and default
  // profiles empty, the output profile opened as sRGB.
  TIEICC* GetInputICCProfile();
  TIEICC* GetOutputICCProfile();
  TIEICC* GetDefaultICCProfile();

  // --- fields ---
  TIOParamsOwner* Owner = nullptr;  // not owned
#define LF_DECLARE_FIELD(type, name, def, flags) type name{};
  LF_IOPARAMS_FIELDS(LF_DECLARE_FIELD)
#undef LF_DECLARE_FIELD
  // The EXIF thumbnail, or none.
  std::unique_ptr<TIEBitmap> EXIF_Bitmap;
  // TIFF image annotations, or none; see GetImagingAnnot.
  std::unique_ptr<TIEImagingAnnot> ImagingAnnot;
  // The profile embedded in the file, the one rows are converted to, and
  // the one assumed for files without a profile; each may be absent (see
  // the getters).
  std::unique_ptr<TIEICC> InputICCProfile;
  std::unique_ptr<TIEICC> OutputICCProfile;
  std::unique_ptr<TIEICC> DefaultICCProfile;

  // Today as a date value (days since 30 December 1899).
  static double CurrentDate();

 private:
  static constexpr TRGB kBlack{0, 0, 0};
  static constexpr TRGB kWhite{255, 255, 255};
  static TIEIcoSizes DefaultIcoSizes();
  static TIEIcoBitCounts DefaultIcoBitCounts();
};

// Copies every EXIF and GPS field and the maker note from Source to Dest;
// the orientation and the resolutions go through their setters, so Dest's
// TIFF orientation and DPI follow. EXIF_HasEXIFData and the thumbnail are
// not copied.
void CopyEXIFData(const TIOParamsVals& source, TIOParamsVals& dest);
