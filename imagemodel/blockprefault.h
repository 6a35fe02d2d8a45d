#pragma once

#include <cstdint>

// Fresh anonymous memory costs its first writer a page fault and the
// kernel's clearing of every page (on a virtual machine, often the host's
// backing of it too): for a 6000 x 4000 picture that can take as long as
// decoding into it. A large block that is about to be written from its
// start (a reader's picture, a copy) therefore has its pages made present
// from its end backwards on a short-lived thread, so that the clearing runs
// on another core while the writer works forwards; where the two meet, the
// rest is already there. The contents are not touched (MADV_POPULATE_WRITE
// gives zeroed pages, exactly what the writer would have met); on a kernel
// without it nothing happens.
//
// StartBlockPrefault is called right after mapping, StopBlockPrefault
// before unmapping: it ends the work on that block (within one step of
// 2 MiB) and waits for it, so that no population can reach a range that was
// unmapped and mapped again for something else. Both are safe from any
// thread; blocks never started are ignored by the stop.
void StartBlockPrefault(void* base, uint64_t size);
void StopBlockPrefault(void* base);

// Makes the pages of [start, start + size) present at once, on this
// thread, for a writer about to fill all of it: one call instead of a
// page fault a page (on a virtual machine about half the time for a
// picture of a few megabytes). Only the whole pages inside the range; the
// contents are not touched (pages already there stay as they are, new ones
// are zero); on a kernel without the advice nothing happens.
void PopulateForWriting(void* start, uint64_t size);

// While one lives, the blocks its thread maps are left to their writers:
// for a copy out of memory that is let go of as it is read (a video frame
// taken from its worker's memory file), where pages made present ahead of
// the writer would hold the picture twice at once.
class TBlockPrefaultPause {
 public:
  TBlockPrefaultPause();
  ~TBlockPrefaultPause();
  TBlockPrefaultPause(const TBlockPrefaultPause&) = delete;
  TBlockPrefaultPause& operator=(const TBlockPrefaultPause&) = delete;
};
