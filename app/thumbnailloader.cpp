#include "app/thumbnailloader.h"

#include <algorithm>
#include <exception>

#include "imageio/ioparams.h"
#include "imageio/viruzivio.h"
#include "imagemodel/ieresamplefilter.h"
#include "processing/ieresampledispatch.h"

void FitThumbnailSize(int32_t w, int32_t h, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
                      int32_t& outHeight) {
  outWidth = std::max(1, std::min(w, boxWidth));
  outHeight = std::max(1, std::min(h, boxHeight));
  if (w <= 0 || h <= 0) return;
  // Compare w/h with the box's shape in 64 bits: both products can pass 2^31.
  if (int64_t(w) * outHeight > int64_t(h) * outWidth)
    outHeight = int32_t(std::max<int64_t>(1, (int64_t(h) * outWidth + w / 2) / w));
  else
    outWidth = int32_t(std::max<int64_t>(1, (int64_t(w) * outHeight + h / 2) / h));
}

namespace {

// Readers that can decode a picture at a reduced size are asked for the
// smallest one that still covers the box; the rest read it whole.
void AskForReducedSize(TIOParamsVals& params, int32_t width, int32_t height) {
  // JPEG: decoded at 1/2, 1/4 or 1/8 of its size where that still covers
  // the box (JPEG 2000 likewise); metafiles: drawn at the size that just
  // covers it.
  params.JPEG_Scale = 0;
  params.Width = width;
  params.Height = height;
}

}  // namespace

std::unique_ptr<TIEBitmap> MakeThumbnail(const std::string& fileName, int32_t width, int32_t height,
                                         const std::atomic<bool>* cancel) {
  if (width <= 0 || height <= 0) return nullptr;
  TViruzIvIO io;
  AskForReducedSize(*io.Params, width, height);
  if (cancel)
    io.OnProgress = [&io, cancel](void*, int32_t) {
      if (cancel->load()) io.Aborting = true;
    };
  try {
    io.LoadFromFile(fileName);
  } catch (const std::exception&) {
    return nullptr;
  }
  TIEBitmap* picture = io.GetIEBitmap();
  if (io.Aborting || !picture || picture->IsEmpty() || (cancel && cancel->load())) return nullptr;
  // Thumbnails are kept in colour or gray. Other layouts (palettes, 1 bit,
  // 16 bits per sample, CMYK, Lab) are scaled into colour a row at a time:
  // a whole converted copy of a large picture would cost several times the
  // picture itself.
  const TIEPixelFormat format = picture->PixelFormat == ie8g ? ie8g : ie24RGB;
  int32_t w = 0, h = 0;
  FitThumbnailSize(picture->Width, picture->Height, width, height, w, h);
  auto thumbnail = std::make_unique<TIEBitmap>();
  if (!thumbnail->Allocate(w, h, format)) return nullptr;
  if (!ResampleDispatch(*picture, *thumbnail, rfTriangle, {}, nullptr, cancel)) return nullptr;
  return thumbnail;
}

void TThumbnailLoader::Start(std::vector<TThumbnailJob> jobs, int32_t width, int32_t height, TDeliver deliver,
                             TDone done) {
  Stop();
  cancel_ = false;
  thread_ =
      std::thread([this, jobs = std::move(jobs), width, height, deliver = std::move(deliver), done = std::move(done)] {
        for (const TThumbnailJob& job : jobs) {
          if (cancel_) return;
          std::shared_ptr<TIEBitmap> thumbnail = MakeThumbnail(job.FileName, width, height, &cancel_);
          if (cancel_) return;
          deliver(job.Id, std::move(thumbnail));
        }
        if (!cancel_ && done) done();
      });
}

void TThumbnailLoader::Stop() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}
