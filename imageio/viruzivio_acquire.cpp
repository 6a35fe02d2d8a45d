// TViruzIvIO: acquiring a picture from a scanner or camera (a SANE device).

#include "imageio/viruzivio.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "imagemodel/iedefs.h"

namespace {

// SANE's 16-bit samples are in the machine's byte order; the buffer's are
// little-endian words.
inline void PutLittleWord(uint8_t* out, const uint8_t* in) {
  uint16_t v;
  std::memcpy(&v, in, 2);
  out[0] = uint8_t(v & 0xFF);
  out[1] = uint8_t(v >> 8);
}

// Row kernels from a scanned row to a buffer row, one per delivered layout.
void GrayBitsRow(const uint8_t* in, uint8_t* out, int32_t width) {
  // SANE's set bit is black, the buffer's is white.
  const int32_t bytes = (width + 7) / 8;
  for (int32_t i = 0; i < bytes; ++i) out[i] = uint8_t(~in[i]);
}
void Gray8Row(const uint8_t* in, uint8_t* out, int32_t width) { std::memcpy(out, in, size_t(width)); }
void Gray16Row(const uint8_t* in, uint8_t* out, int32_t width) {
  for (int32_t x = 0; x < width; ++x) PutLittleWord(out + 2 * x, in + 2 * x);
}
void RgbBitsRow(const uint8_t* in, uint8_t* out, int32_t width) {
  for (int32_t x = 0; x < width; ++x)
    for (int32_t c = 0; c < 3; ++c) {
      const int32_t bit = 3 * x + c;
      out[3 * x + 2 - c] = (in[bit >> 3] & (0x80 >> (bit & 7))) ? 255 : 0;
    }
}
void Rgb8Row(const uint8_t* in, uint8_t* out, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    out[3 * x] = in[3 * x + 2];
    out[3 * x + 1] = in[3 * x + 1];
    out[3 * x + 2] = in[3 * x];
  }
}
void Rgb16Row(const uint8_t* in, uint8_t* out, int32_t width) {
  for (int32_t i = 0; i < 3 * width; ++i) PutLittleWord(out + 2 * i, in + 2 * i);
}

// The scanned picture in a buffer of the matching pixel format.
bool FrameToBitmap(const lf::TSaneFrame& frame, TIEBitmap& bitmap) {
  using Kernel = void (*)(const uint8_t*, uint8_t*, int32_t);
  TIEPixelFormat format;
  Kernel kernel;
  if (frame.Channels == 1) {
    format = frame.Depth == 1 ? ie1g : frame.Depth == 8 ? ie8g : ieGray16;
    kernel = frame.Depth == 1 ? GrayBitsRow : frame.Depth == 8 ? Gray8Row : Gray16Row;
  } else {
    format = frame.Depth == 16 ? ieRGB48 : ie24RGB;
    kernel = frame.Depth == 1 ? RgbBitsRow : frame.Depth == 8 ? Rgb8Row : Rgb16Row;
  }
  if (int64_t(frame.Data.size()) < frame.BytesPerLine * frame.Height) return false;
  if (!bitmap.Allocate(frame.Width, frame.Height, format)) return false;
  for (int32_t y = 0; y < frame.Height; ++y)
    kernel(frame.Data.data() + size_t(y) * size_t(frame.BytesPerLine), static_cast<uint8_t*>(bitmap.GetScanline(y)),
           frame.Width);
  return true;
}

}  // namespace

namespace {

// The acquisition a call handed to the worker claimed on the calling
// thread: given back when the call never runs (an aborting WaitThreads
// drops the calls still waiting), or when it ran without the acquisition
// taking it over (an override that did not reach it).
struct TAcquireClaim {
  explicit TAcquireClaim(TViruzIvIO& owner) : io(owner) {}
  ~TAcquireClaim() {
    if (!ran) io.ResetAcquireState();
  }
  TAcquireClaim(const TAcquireClaim&) = delete;
  TAcquireClaim& operator=(const TAcquireClaim&) = delete;
  TViruzIvIO& io;
  bool ran = false;
};

}  // namespace

bool TViruzIvIO::Acquire(uint8_t source) {
  // A call handed to the worker was claimed by its caller: only the worker
  // sets and reads the mark.
  const bool claimed = InIOThread() && std::exchange(acquireHandedOver_, false);
  int32_t idle = 0;
  if (!claimed && !acquireState_.compare_exchange_strong(idle, 1)) return false;
  auto claim = std::make_shared<TAcquireClaim>(*this);
  if (HandOff([this, source, claim] {
        claim->ran = true;
        acquireHandedOver_ = true;
        Acquire(source);
        if (std::exchange(acquireHandedOver_, false)) ResetAcquireState();
      }))
    return true;
  claim->ran = true;  // runs here
  Aborting = false;
  TWainParams.LastError.clear();
  bool acquired = false;
  try {
    acquired = AcquireFromDevice(source);
  } catch (const std::bad_alloc&) {
    TWainParams.LastError = "There is not enough memory for the scan";
  } catch (...) {
    TWainParams.LastError = "The acquisition failed";
  }
  if (!acquired) Aborting = true;
  // Free before the finish event, whose handler may acquire the next page.
  ResetAcquireState();
  DoFinishWork();
  return acquired;
}

bool TViruzIvIO::AcquireFromDevice(uint8_t source) {
  std::string& error = TWainParams.LastError;
  if (!PrepareWorkBitmap(0)) {
    error = "There is no picture to acquire into";
    return false;
  }
  if (source > 1) {
    error = "There is no acquisition source " + std::to_string(source);
    return false;
  }
  // The device is reached on SANE's thread (platform/sanedevice.h): a wait
  // for it ends as soon as the acquisition is aborted too (by the caller's
  // wait hook, or Aborting set from another thread), not only at the scan's
  // next row.
  struct TChainedHook {
    std::function<bool()>& hook;
    std::function<bool()> outer;
    ~TChainedHook() { hook = std::move(outer); }
  } chained{lf::SaneWaitHook(), lf::SaneWaitHook()};
  chained.hook = [this, &outer = chained.outer] { return (outer && outer()) || Aborting; };
  lf::TSaneFrame frame;
  {
    std::unique_ptr<lf::TSaneDevice> device = lf::TSaneDevice::Open(TWainParams.SelectedSource, error);
    if (!device) return false;
    for (const auto& [name, value] : TWainParams.Options)
      if (!device->SetOption(name, value, error)) return false;
    auto progress = [this](int32_t percent) {
      DoProgress(this, percent);
      return !Aborting;
    };
    if (!device->Scan(frame, progress, TWainParams.MaxBytes, kMaxImageSide, error)) return false;
  }
  TIEBitmap scanned;
  if (!FrameToBitmap(frame, scanned)) {
    error = "There is not enough memory for the scan";
    return false;
  }
  frame.Data = {};
  TIOParamsVals* params = nullptr;
  HandleAcquiredBitmap(scanned, params);
  if (params) {
    params->ResetInfo();
    params->FileName.clear();
    params->FileType = ioUnknown;
    params->Width = scanned.Width;
    params->Height = scanned.Height;
    params->BitsPerSample = frame.Depth;
    params->SamplesPerPixel = frame.Channels;
    params->ColorMap.clear();
    params->SetDpiX(frame.DpiX >= 1 ? int32_t(std::lround(std::min(frame.DpiX, 1e6))) : DefaultDpiX);
    params->SetDpiY(frame.DpiY >= 1 ? int32_t(std::lround(std::min(frame.DpiY, 1e6))) : DefaultDpiY);
    if (AutoAdjustDPI) AdjustDPI();
    UpdateAttached();
  }
  return true;
}

void TViruzIvIO::HandleAcquiredBitmap(TIEBitmap& bitmap, TIOParamsVals*& params) {
  params = nullptr;
  if (!PrepareWorkBitmap(0)) return;
  bool handled = false;
  DoAcquireBitmap(bitmap, handled);
  if (handled) return;
  if (!WorkBitmap->Assign(bitmap)) throw std::bad_alloc();
  params = Params.get();
}

void TViruzIvIO::ResetAcquireState() { acquireState_ = 0; }

void TViruzIvIO::DoAcquireBitmap(TIEBitmap& bitmap, bool& handled) {
  if (OnAcquireBitmap) OnAcquireBitmap(this, bitmap, handled);
}

bool TViruzIvIO::SelectAcquireSource(uint8_t source) {
  if (source > 1 || !AcquireSourceDialogHook) return false;
  // The list SANE found before, when it was listed (lf::SaneDevices); the
  // chooser may ask SANE to look again.
  std::string error;
  const std::vector<lf::TSaneDeviceInfo> devices = lf::SaneDevices(error);
  std::string chosen = TWainParams.SelectedSource;
  if (!AcquireSourceDialogHook(devices, chosen)) return false;
  TWainParams.SelectedSource = chosen;
  return true;
}
