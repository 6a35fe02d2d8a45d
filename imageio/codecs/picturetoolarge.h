#pragma once
// The refusal of a picture by its size, in the words every reader gives:
// the size, the limit it passes and, where a setting moves that limit,
// the setting.

#include <cstdint>

#include "imagemodel/ieprogress.h"

// Aborts with the "too large" reason for a picture of width x height
// that cannot be made: the load's budget refuses it with its own text;
// else the text names the pixel limit it passes or the longest side a
// picture may have. A size within both (the machine's memory ran out)
// is refused as that.
void AbortPictureTooLarge(const TIOProgressRecord& progress, int64_t width, int64_t height);
