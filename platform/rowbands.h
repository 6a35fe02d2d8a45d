#pragma once
// Spreading a loop over the rows of a picture across the processors: the
// rows are cut into bands of neighbouring rows, one band per thread, the
// first on the calling thread. A kernel that computes each output row
// from its inputs alone gives the same bytes however the rows are banded,
// so a banded result is the one-thread result bit for bit.
//
// The threads are started for one call and joined before it returns (a
// few tens of microseconds each, against the milliseconds a band is cut
// to be worth); a loop too small for two bands runs on the calling thread
// alone.

#include <cstdint>
#include <functional>

namespace lf {

// The processors this process may run on (its affinity, so `taskset`
// counts), at least 1.
int32_t UsableProcessors();

// The threads every later RowBands call of the process may use, in place
// of the usable processors: 1 runs every loop on the calling thread, 0
// goes back to the processors. For comparing a banded result with the
// one-thread result on any machine, and for timing both.
void SetRowBandThreads(int32_t threads);

// The work a band must have at least to be given a thread of its own, in
// the units of RowBands's workPerRow (pixels, or bytes, as the caller
// reckons): a few hundred microseconds of simple work a byte, well above
// the cost of starting a thread.
inline constexpr int64_t kMinBandWork = 1 << 18;

// How many bands RowBands cuts `rows` rows of `workPerRow` units each
// into: at most the usable processors (or the threads set), at least 1,
// each band at least kMinBandWork.
int32_t RowBandCount(int32_t rows, int64_t workPerRow);

// Calls band(first, end, index) for bands of rows first .. end - 1 that
// cover rows 0 .. rows - 1 in order, `index` counting from 0; band 0 runs
// on the calling thread. The bands run at the same time: each may write
// only its own rows and its own scratch. A thread that cannot be started
// leaves its band to the calling thread.
void RowBands(int32_t rows, int64_t workPerRow, const std::function<void(int32_t first, int32_t end, int32_t index)>& band);

}  // namespace lf
