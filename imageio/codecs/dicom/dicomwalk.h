#pragma once
// The walk over a DICOM data set's elements: each one listed in the
// parameters' tag list (within the load's budget), the picture's
// attributes taken on the way, up to the pixel data element.

#include <cstdint>
#include <string_view>
#include <vector>

#include "imageio/boundedreader.h"
#include "imageio/codecs/dicom/dicomattributes.h"
#include "imageio/codecs/dicom/dicombounds.h"
#include "imageio/ioparams.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresources.h"

inline constexpr uint16_t kItemGroup = 0xFFFE;
inline constexpr uint16_t kItem = 0xE000;
inline constexpr uint16_t kSequenceDelimitation = 0xE0DD;

// The data set's element list as the walk fills it: at most
// kDicomMaxListedElements entries, and what they hold charged to the load's
// budget. Without tags (a count of frames) nothing is listed.
class TElementList {
 public:
  explicit TElementList(TIEDICOMTags* tags) : tags_(tags) {}

  // False when the budget refused the list (and has said so).
  bool Add(uint16_t group, uint16_t element, std::string_view vr, std::vector<uint8_t> value) {
    if (!tags_) return true;
    if (count_ >= kDicomMaxListedElements) {
      full_ = true;
      return true;
    }
    bytes_ += int64_t(sizeof(TIEDICOMTag)) + (value.empty() ? 0 : int64_t(value.size()) + 1);
    // Charged a megabyte ahead, not element by element.
    if (bytes_ > charge_.Bytes() && !charge_.Charge(bytes_ + (int64_t(1) << 20))) return false;
    tags_->AddTag(group, element, vr, std::move(value));
    ++count_;
    return true;
  }
  // Elements were left out.
  bool Full() const { return full_; }

 private:
  TIEDICOMTags* tags_;
  TIEResourceCharge charge_;
  int64_t bytes_ = 0;
  int64_t count_ = 0;
  bool full_ = false;
};

enum class TWalk : uint8_t { PixelData, End, Damaged, Inflate, Refused, Stopped, Counted, Crowded };

// Where a walk stood at the start of the last element it began: a walk of
// data that grow (a data set as it is inflated) goes on from there.
struct TWalkPlace {
  int64_t Offset = 0;
  int32_t Depth = 0;
};

// Reads elements until the pixel data element of the data set itself (the
// reader then stands at its value and pixelLength holds its length, -1
// when undefined), or with untilFrames until the first element of the data
// set past Number of Frames (Counted). Elements inside sequences (an icon
// image, a referenced image) are entered in the list but do not describe
// the picture; their pixel data is passed over. Cancel is seen every few
// thousand elements: a data set may hold millions. With `place`, the walk
// starts at its depth and leaves it at the last element begun. With
// `elementsLeft`, each element begun takes one of them, and the walk ends
// as Crowded once none is left.
TWalk WalkElements(TIEBoundedReader& in, TDicomAttributes& a, TElementList& tags, int64_t& pixelLength, bool inflated,
                   const TIOProgressRecord& progress, bool untilFrames = false, TWalkPlace* place = nullptr,
                   int64_t* elementsLeft = nullptr);

// Passes over the preamble and "DICM"; a bare data set starts at once.
void SkipPreamble(TIEBoundedReader& in);
