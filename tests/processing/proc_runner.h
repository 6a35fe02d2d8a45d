#pragma once
// A processing component attached to a picture for one test, counting what
// it reports, and a memory copy of a picture to compare with.

#include <memory>
#include <string>
#include <vector>

#include "processing/ieproc.h"

namespace proctest {

inline std::unique_ptr<TIEBitmap> Copy(TIEBitmap& b) {
  auto c = std::make_unique<TIEBitmap>();
  c->SetLocation(ieInMemory);
  c->MemoryThreshold = INT64_MAX;
  c->Assign(b);
  return c;
}

// Keeps its undo entries in memory; records progress and finishes.
struct Runner {
  TViruzIvProc proc;
  int finished = 0;
  std::vector<int32_t> progress;
  explicit Runner(TIEBitmap& b) {
    proc.UndoLocation = ieInMemory;
    proc.SetAttachedIEBitmap(&b);
    proc.OnFinishWork = [this](void*) { ++finished; };
    proc.OnProgress = [this](void*, int32_t p) { progress.push_back(p); };
  }
  // The newest undo caption, "(none)" without an entry.
  std::string Caption() const {
    std::string c = "(none)";
    proc.UndoCaption(0, c);
    return c;
  }
};

}  // namespace proctest
