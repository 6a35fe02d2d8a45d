#include "imageio/metadata_tags.h"

#include <algorithm>

#include "imageio/byteorder.h"

void TIETagsHandler::ReadTags() {
  entries_.clear();
  if (Data.size() < 2) return;
  const size_t count = GetLe16(Data.data());
  const size_t held = std::min(count, (Data.size() - 2) / 12);
  entries_.assign(Data.begin() + 2, Data.begin() + 2 + static_cast<std::ptrdiff_t>(held * 12));
}
