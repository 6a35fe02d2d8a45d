#pragma once
// The number of images of a file, by its extension's registry row.

#include <atomic>
#include <cstdint>
#include <string>

// Multi-page formats (their codec record's ImageCount) open the file and
// count; other registered formats give 1. Names without a row (AVI among
// them) are counted as video files: their frame count, 0 when the file is
// no video or cannot be opened. A missing multi-page file raises the file
// stream's open error. A count that walks what the file states (a DICOM
// data set) ends with 0 once `stop` (may be null: not stopped) is seen
// raised; the video's is not stopped.
// The count runs under the thread's resource budget when one is installed,
// else under one of its own of the default limits. A caller that counts
// and then loads an image the count found (the last frame) installs one
// budget over both, so that they are one load: the load draws on the
// processor time the count left (imagemodel/ieresources.h).
int32_t ImageCountOfFile(const std::string& fileName, const std::atomic<bool>* stop = nullptr);
