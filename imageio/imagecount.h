#pragma once
// The number of images of a file, by its extension's registry row.

#include <cstdint>
#include <string>

// Multi-page formats (their codec record's ImageCount) open the file and
// count; other registered formats give 1. Names without a row, or with a
// video row, would be counted as video files, which this build cannot
// read: 0. A missing multi-page file raises the file stream's open error.
int32_t ImageCountOfFile(const std::string& fileName);
