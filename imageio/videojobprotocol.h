#pragma once
// The jobs of a video session (platform/workerprotocol.h: kVideoOpen,
// kVideoFrame) between the editor (the worker session,
// imageio/videosession_worker.h) and the worker (worker/videojob.cpp). A
// worker serves one session: Open hands it the file's descriptor; each
// frame comes back as 24-bit rows (blue, green, red, width x 3 bytes a
// row, top down) in a memory file handed back with the answer; the end of
// the session (the worker's reset) closes the file.
//
// The worker reads under a budget of its own that stands in for the load's:
// the same limits, with what the load had committed already charged, so
// that every refusal reads as it does in the editor's own process.

#include <cstdint>
#include <string>

#include "imageio/videosession.h"
#include "platform/wiremessage.h"

namespace videojob {

// The load's budget as the worker is to rebuild it.
struct TBudget {
  bool present = false;  // a load without a budget charges nothing
  int64_t maxPixels = 0, maxMemory = 0;
  int64_t committed = 0;

  void Write(lf::wire::Writer& w) const { w.U8(present).I64(maxPixels).I64(maxMemory).I64(committed); }
  void Read(lf::wire::Reader& r) {
    present = r.U8() != 0;
    maxPixels = r.I64();
    maxMemory = r.I64();
    committed = r.I64();
  }
};

// How a call of the worker ended, as the editor's progress record would
// have it: the abort flag, the reason (kind and text), and an exception the
// call raised (which the editor raises again where the call was made).
struct TOutcome {
  bool aborting = false;
  uint8_t kind = 0;  // TIEAbortKind
  std::string text;
  enum TThrown : uint8_t { kNothing, kOther } thrown = kNothing;
  std::string thrownText;

  void Write(lf::wire::Writer& w) const { w.U8(aborting).U8(kind).Str(text).U8(thrown).Str(thrownText); }
  void Read(lf::wire::Reader& r) {
    aborting = r.U8() != 0;
    kind = r.U8();
    text = r.Str();
    const uint8_t t = r.U8();
    thrown = t <= kOther ? TThrown(t) : kOther;
    thrownText = r.Str();
  }
};

inline void WriteFacts(lf::wire::Writer& w, const TVideoFacts& f) {
  w.I64(f.FrameCount).I32(f.Width).I32(f.Height).I64(f.Rate).I64(f.Scale).F64(f.DurationSeconds).U8(f.EndsEarly);
}
inline void ReadFacts(lf::wire::Reader& r, TVideoFacts& f) {
  f.FrameCount = r.I64();
  f.Width = r.I32();
  f.Height = r.I32();
  f.Rate = r.I64();
  f.Scale = r.I64();
  f.DurationSeconds = r.F64();
  f.EndsEarly = r.U8() != 0;
}

// kVideoOpen: the container, the budget; the file's descriptor beside.
// Answer: whether it opened, the facts, the outcome.
// kVideoFrame: the index, the budget. Answer: whether it was read, its
// width and height, the outcome; the pixels' memory file beside when read.

}  // namespace videojob
