#pragma once
// What a codec's glue sees of the IO component during one read or write
// (the Read and Write of a codec record, codecs/codec.h): the working
// bitmap, the parameters, the few settings that decide stream headers, the
// background colour and the attached view. The component fills one for
// each call; codecs never see the component itself, so the component
// depends on the codecs and not the other way round. Why a call failed
// travels the other way through the progress record (its Abort and Warn,
// imagemodel/ieprogress.h), the one path every reader and writer reports
// on.

#include <functional>
#include <string>

#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/iedefs.h"
#include "imagemodel/ieprogress.h"

class TIEIOView;

struct TIOCodecContext {
  TIEBitmap* WorkBitmap = nullptr;
  TIOParamsVals* Params = nullptr;

  // The component's StreamHeaders setting.
  bool StreamHeaders = false;
  // The reader runs for a file method (not a stream one).
  bool LoadingFromFile = false;
  // The writer runs for a stream method (headers are written only then).
  bool SavingToStream = false;
  // The reader running now takes a stream header: a stream load with
  // StreamHeaders, or the choice given to the component's Internal loaders.
  bool ReadsStreamHeader = false;

  // The component's background colour (the attached view's); a reader that
  // finds the picture's own sets it through SetBackground.
  TColor Background = 0;
  bool BackgroundChanged = false;
  void SetBackground(TColor color) {
    Background = color;
    BackgroundChanged = true;
  }

  // The attached view, or nullptr. Only GetLayerView may be asked from the
  // reader or writer (they can run on the worker); anything else goes
  // through CallView, which runs the call on the view's thread.
  TIEIOView* View = nullptr;
  std::function<void(std::function<void(TIEIOView&)>)> CallView;
};

// The reason's text for bytes that no reader recognises as a picture.
inline constexpr const char* kNotAPictureFormatText = "is not a picture format Lumaforge reads";

// The words of a "too large" reason where no limit was passed: the system
// refused an allocation.
inline constexpr const char* kOutOfMemoryText = "needs more memory than there is";

// Words for a failed load whose reader gave only the kind of what the user
// can act on (damage, a variant, a size): each kind's own, so that no
// refusal goes without them. The words a reader gave stay.
void CompleteLoadReason(TIEAbortReason& reason);

// The reason of a failure (or the fault of a picture that loaded) as the
// clause that ends "<file> could not be opened: ..." (saving: "could not be
// saved: ..."), without a full stop.
std::string DescribeAbortReason(const TIEAbortReason& reason, bool saving);

// The reason a picture opened only in part (a cut file, a drawing with
// parts left out) as the clause that ends "<file> was opened only in part:
// ...": what was too large is the part left out, not the picture, which
// did open.
std::string DescribePartReason(const TIEAbortReason& reason);

// The reason a paste was refused (with `part`: pasted only in part) as the
// clause that ends "The picture on the clipboard could not be pasted: ...":
// the clipboard hands over data, never a file, and a paste opens nothing.
std::string DescribePasteReason(const TIEAbortReason& reason, bool part);
