#include "imageio/metadata_tags.h"

#include <algorithm>

void TIETagsHandler::ReadTags() {
  entries_.clear();
  if (Data.size() < 2) return;
  const size_t count = Data[0] | (Data[1] << 8);
  const size_t held = std::min(count, (Data.size() - 2) / 12);
  entries_.assign(Data.begin() + 2, Data.begin() + 2 + static_cast<std::ptrdiff_t>(held * 12));
}
