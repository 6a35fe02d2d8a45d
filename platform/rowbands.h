#pragma once
// Spreading a loop over the rows of a picture across the processors: the
// rows are cut into pieces of neighbouring rows, and a few workers (the
// calling thread and threads started for the call) take the pieces in
// turn until none is left, so that a worker the system leaves waiting on a
// busy machine holds back no more than its piece. A kernel that computes
// each output row from its inputs alone gives the same bytes however the
// rows are cut, so the result is the one-thread result bit for bit.
//
// The threads are started for one call and joined before it returns (a
// few tens of microseconds each, against the milliseconds a piece is cut
// to be worth); a loop too small for two workers runs on the calling
// thread alone.

#include <cstdint>
#include <functional>

namespace lf {

// The processors this process may run on (its affinity, so `taskset`
// counts), at least 1.
int32_t UsableProcessors();

// The threads every later RowBandWorkers answer may count, in place of the
// usable processors: 1 runs every loop on the calling thread, 0 goes back
// to the processors. For comparing a banded result with the one-thread
// result on any machine, and for timing both.
void SetRowBandThreads(int32_t threads);

// For tests: runs before each thread of a RowBands call is started, with
// the worker it is for, and what it throws counts as that start failing.
// Set only while no RowBands call runs; empty removes it.
void SetRowBandStartHook(std::function<void(int32_t worker)> hook);

// The work a worker must have at least to be started, in the units of
// workPerRow (pixels, or bytes, as the caller reckons): a few hundred
// microseconds of simple work a byte, well above the cost of a thread.
inline constexpr int64_t kMinBandWork = 1 << 18;

// How many workers a loop over `rows` rows of `workPerRow` units each
// gets: at most the usable processors (or the threads set), at least 1,
// each with at least kMinBandWork.
int32_t RowBandWorkers(int32_t rows, int64_t workPerRow);

// Calls piece(first, end, worker) for pieces of rows first .. end - 1 that
// together cover rows 0 .. rows - 1 once, `worker` in 0 .. workers - 1
// (as RowBandWorkers gave); worker 0 is the calling thread, and one worker
// takes its pieces one after the other, in the order of the rows, so it
// may keep scratch of its own from piece to piece. Pieces of different
// workers run at the same time: each may write only its own rows. One
// worker gets all the rows as one piece. A thread that cannot be started
// leaves the pieces to the others. An exception from a piece stops the
// rest and is raised again here, on the calling thread, after every worker
// has ended.
void RowBands(int32_t rows, int32_t workers,
              const std::function<void(int32_t first, int32_t end, int32_t worker)>& piece);

}  // namespace lf
