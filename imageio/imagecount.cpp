/*
 * Picks the counting route from the extension's row: a video open, the codec's own counter, or a
 * plain 1.
 */
#include "imageio/imagecount.h"

#include <memory>
#include <optional>

#include "imageio/codecs/codec.h"
#include "imageio/formatregistry.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresources.h"
#include "imagemodel/iestreams.h"

int32_t ImageCountOfFile(const std::string& fileName, const std::atomic<bool>* stop) {
  // The count is a load of its own, or the first part of the caller's.
  std::optional<TIEResourceScope> load;
  // The scope sits in an optional declared outside the if, so an installed budget lasts until the
  // count returns rather than ending with this statement.
  if (!CurrentResourceBudget()) load.emplace(std::make_shared<TIEResourceBudget>(DefaultResourceLimits));
  const TIEFileFormatInfo* row = FindFileFormatInfoByExtension(ExtractFileExt(fileName));
  if (!row || row->FileType == ioUnknown || row->FileType == ioAVI) {
    TViruzIvIO video;
    return video.OpenMediaFile(fileName);
  }
  const TIECodec* codec = FindCodec(row->FileType);
  if (!codec || !codec->ImageCount) return 1;
  TIEWideFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  return codec->ImageCount(file, stop);
}
