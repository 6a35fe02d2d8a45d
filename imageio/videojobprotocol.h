#pragma once
// The jobs of a video session (platform/workerprotocol.h: kVideoOpen,
// kVideoFrame) between the editor (the worker session,
// imageio/videosession_worker.h) and the worker (worker/videojob.cpp). A
// worker serves one session: Open hands it the file's descriptor (and may
// ask the first frame with it, in the same call); each frame comes back in
// the worker's frame memory, a memory file handed back with the answer
// that serves every frame of the worker, laid out as the editor's pictures
// keep 24-bit rows (blue, green, red; bottom up from the file's start, each
// row padded to 4 bytes); the end of the session (the worker's reset)
// closes the file.
//
// The worker reads under a budget of its own that stands in for the load's:
// the same limits, with what the load had committed already charged, so
// that every refusal reads as it does in the editor's own process.

#include <cstdint>
#include <string>

#include "imageio/videosession.h"
#include "imagemodel/iedefs.h"
#include "platform/wiremessage.h"

namespace videojob {

// The memory file a worker makes ready for its frames as it starts (a
// 1080p frame's). The editor reads a frame out of a file no larger without
// letting its pages go: the next frame is written into pages the system
// has given already, where new ones cost a small film's thumbnail a tenth
// of its time. The file is the worker's from its start.
inline constexpr int64_t kPreparedFrameBytes = int64_t(1920) * 1088 * 3;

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

// The bytes of a row of a frame `width` pixels wide.
inline int64_t FrameRowBytes(int32_t width) { return (int64_t(width) * 3 + 3) / 4 * 4; }

// A frame as the worker answers it: whether it was read, its width, height
// and row bytes, the outcome; the frame memory beside when read (sealed
// against any change of its size while the editor reads it).
struct TFrameAnswer {
  bool read = false;
  int32_t width = 0, height = 0;
  int64_t rowBytes = 0;
  TOutcome outcome;

  void Write(lf::wire::Writer& w) const {
    w.U8(read).I32(width).I32(height).I64(rowBytes);
    outcome.Write(w);
  }
  void Read(lf::wire::Reader& r) {
    read = r.U8() != 0;
    width = r.I32();
    height = r.I32();
    rowBytes = r.I64();
    outcome.Read(r);
  }
  // A frame read has a size no picture refuses outright and the row bytes
  // of its width.
  bool Plausible() const {
    return !read || (width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
                     rowBytes == FrameRowBytes(width));
  }
};

// kVideoOpen: the container, the budget, the frame to read along with the
// open (-1 for none); the file's descriptor beside. Answer: whether it
// opened, the facts, the outcome, u8 whether a frame follows and the
// frame's answer (with its memory file beside).
// kVideoFrame: the index, the budget. Answer: the frame's answer.

}  // namespace videojob
