// DICOM reader. The data set is walked element by element through the
// bounded reader; the pixel data element ends the walk and one frame of it
// is decoded.
//
// Where this reader departs from older DICOM readers, it follows PS3.5:
// the sample size comes from Bits Allocated (Bits Stored only says how many
// of those bits hold the value, below High Bit + 1); every explicit VR with
// a 32-bit length (OB, OD, OF, OL, OV, OW, SQ, SV, UC, UN, UR, UT, UV) is
// read with it; an encapsulated frame is all of its fragments; the
// deflated data set is inflated.

#include "imageio/codecs/dicom/dicomfilt.h"

#include <algorithm>
#include <memory>
#include <string>

#include "imageio/boundedreader.h"
#include "imageio/codecs/dicom/dicombounds.h"
#include "imageio/codecs/dicom/dicomdeflate.h"
#include "imageio/codecs/dicom/dicomframe.h"
#include "imageio/codecs/dicom/dicomwalk.h"
#include "imageio/ioparams.h"
#include "imagemodel/iebitmap.h"
#include "imagemodel/ieprogress.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

void ReadDicom(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TIOProgressRecord& progress,
               bool paramsOnly) {
  TIEBoundedReader in(stream, -1, 8192);
  if (in.Size() == 0) {
    progress.Abort(iearTruncated);  // nothing of the file came
    return;
  }
  SkipPreamble(in);
  TDicomAttributes a;
  int64_t pixelLength = 0;
  TElementList elements(&params.DICOM_Tags);
  TWalk walk = WalkElements(in, a, elements, pixelLength, false, progress);
  TStream* source = &stream;
  TIEBoundedReader* reader = &in;
  TIEResourceCharge inflatedCharge;
  std::unique_ptr<TPieceStream> inflatedStream;
  std::unique_ptr<TIEBoundedReader> inflatedReader;
  if (walk == TWalk::Inflate) {
    inflatedStream = std::make_unique<TPieceStream>();
    bool unjustified = false;
    // Its elements are walked (and weighed against the file's bytes) as it
    // is inflated, up to the pixel data: a data set of far more of them
    // than the file justifies is refused before it is inflated whole.
    TDicomAttributes ahead = a;
    TWalkPlace place;
    int64_t elementsLeft = DeflatedElementAllowance(in.Size());
    bool crowded = false, walked = false;
    const auto walkAhead = [&] {
      int64_t length = 0;
      const TWalk w = walked ? TWalk::PixelData
                             : WalkOnInflated(*inflatedStream, ahead, length, progress, false, place, elementsLeft);
      crowded = w == TWalk::Crowded;
      walked = w != TWalk::End && w != TWalk::Damaged;
      return crowded;
    };
    switch (InflateDataSet(in.ReadBytes(in.Remaining()), *inflatedStream, inflatedCharge, progress, unjustified,
                           walkAhead)) {
      case TZInflated::Whole:
        if (crowded) {
          progress.Abort(iearDamaged, "has a deflated data set of far more elements than its data can justify");
          return;
        }
        break;
      case TZInflated::Damaged:
        progress.Abort(iearDamaged, "has a deflated data set that does not inflate");
        return;
      case TZInflated::Refused:
        if (unjustified)
          progress.Abort(iearDamaged, "has a deflated data set that inflates to more than " +
                                          std::to_string(kDicomMaxInflatedPerDeflatedByte) + " times its size");
        else
          progress.Abort(iearTooLarge);  // the budget gave the reason
        return;
      case TZInflated::Stopped:
        return;
    }
    inflatedStream->Seek(0, soBeginning);
    inflatedReader = std::make_unique<TIEBoundedReader>(*inflatedStream, -1, 8192);
    source = inflatedStream.get();
    reader = inflatedReader.get();
    walk = WalkElements(*reader, a, elements, pixelLength, true, progress);
  }
  if (walk == TWalk::Refused) {
    progress.Abort(iearTooLarge);  // the budget gave the reason
    return;
  }
  if (walk == TWalk::Stopped) return;
  // Told once the picture loads: a refusal's reason comes first.
  auto warnUnlisted = [&] {
    if (elements.Full() && !progress.IsAborting())
      progress.Warn(iearUnsupported,
                    "has more than " + std::to_string(kDicomMaxListedElements) + " elements; the rest are not listed");
  };
  params.BitsPerSample = a.BitsStored;
  params.SamplesPerPixel = a.SamplesPerPixel;
  params.Width = a.Columns;
  params.Height = a.Rows;
  params.ImageCount = a.Frames;
  params.SetImageIndex(std::clamp(params.ImageIndex, 0, a.Frames - 1));
  if (walk != TWalk::PixelData) {
    // A data set without pixel data holds no picture (or was cut before
    // them, at the end of an element).
    if (walk == TWalk::Damaged)
      progress.Abort(reader->FailureKind(), reader->FailureKind() == iearDamaged ? "has damaged data elements" : "");
    else if (!paramsOnly)
      progress.Abort(iearDamaged, "has no pixel data");
    return;
  }
  if (paramsOnly || !bitmap) {
    warnUnlisted();
    return;
  }
  const bool coded = pixelLength < 0;
  if (const std::string syntax = UndecodedSyntax(a, coded); !syntax.empty()) {
    progress.Abort(iearUnsupported, syntax);
    return;
  }
  const int64_t pixelStart = reader->StartPosition() + reader->Offset();
  reader->Release();
  source->Seek(pixelStart, soBeginning);
  TIEBoundedReader pixels(*source, pixelLength, 65536);
  TFrameDecoder decoder{pixels, a, *bitmap, progress, params.ImageIndex, pixelLength};
  bool ok = coded ? decoder.Encapsulated()
            : a.Coding() == TPixelCoding::Native
                ? decoder.Native()
                : decoder.Refuse(iearDamaged, "has pixel data not encapsulated as its transfer syntax asks");
  // A load stopped by its owner is not finished: the tone of a large
  // picture is a pass of its own.
  if (decoder.Decoded && !progress.IsAborting() && !decoder.Finish(coded))
    ok = !progress.IsAborting() && decoder.Refuse(iearDamaged, "has missing or broken palette tables");
  if (!ok) {
    if (decoder.Refusal != iearNone)
      progress.Abort(decoder.Refusal, decoder.RefusalText);
    else if (!progress.IsAborting())  // stopped by its owner: no fault of the file
      progress.Abort(decoder.Cut ? iearTruncated : pixels.FailureKind(),
                     decoder.Cut || pixels.FailureKind() != iearDamaged ? "" : "has damaged pixel data");
  } else if (decoder.Cut) {
    progress.Warn(iearTruncated);  // the frame is whole, the file is not
  }
  warnUnlisted();
}

namespace {

// The frames of the data set `in` reads (0 when it is damaged before they
// are known, or refused, or stopped). Only the elements up to Number of
// Frames are read, none listed; a deflated data set is inflated only that
// far, its walk going on after each piece from the element the last one
// could not finish.
int32_t CountFrames(TIEBoundedReader& in, const TIOProgressRecord& progress) {
  if (in.Size() == 0) return 0;
  SkipPreamble(in);
  TDicomAttributes a;
  int64_t pixelLength = 0;
  TElementList unlisted(nullptr);
  TWalk walk = WalkElements(in, a, unlisted, pixelLength, false, progress, true);
  if (walk == TWalk::Inflate) {
    TPieceStream inflated;
    TIEResourceCharge charge;
    TWalkPlace place;
    int64_t elementsLeft = DeflatedElementAllowance(in.Size());
    auto walkOn = [&] { return WalkOnInflated(inflated, a, pixelLength, progress, true, place, elementsLeft); };
    bool known = false;
    bool unjustified = false;
    const TZInflated z = InflateDataSet(in.ReadBytes(in.Remaining()), inflated, charge, progress, unjustified, [&] {
      walk = walkOn();
      known = walk != TWalk::End && walk != TWalk::Damaged;
      return known;
    });
    if (z != TZInflated::Whole) return 0;
    if (!known) walk = walkOn();  // the end of the data set
  }
  return walk == TWalk::Counted || walk == TWalk::PixelData || walk == TWalk::End ? a.Frames : 0;
}

}  // namespace

int32_t DicomImageCount(TStream& stream, const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_relaxed)) return 0;
  const int64_t position = stream.Position();
  // A damaged file ends the count, not the owner's work: the count has an
  // abort flag of its own, raised too when the owner's stop is seen at a
  // progress report (every few thousand elements, every inflated piece).
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress;
  progress.Aborting = &aborting;
  if (stop)
    progress.fOnProgress = [&](void*, int32_t) {
      if (stop->load(std::memory_order_relaxed)) aborting = true;
    };
  int32_t frames = 0;
  {
    TIEBoundedReader in(stream, -1, 8192);
    frames = CountFrames(in, progress);
  }
  stream.Seek(position, soBeginning);
  return aborting.load() ? 0 : frames;
}

int32_t DicomImageCountOfFile(const std::string& fileName) {
  try {
    TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    return DicomImageCount(file, nullptr);
  } catch (const std::exception&) {
    return 0;
  }
}
