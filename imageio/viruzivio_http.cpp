// TViruzIvIO: loading a picture from a web address.

#include "imageio/viruzivio.h"

#include <algorithm>
#include <cctype>

#include "imagemodel/iedebuglog.h"
#include "platform/httpfetch.h"

void TViruzIvIO::LoadFromURL(const std::string& url) {
  if (HandOff([this, url] { LoadFromURL(url); })) return;
  Aborting = false;
  URLError.clear();
  lf::THttpAddress address;
  std::string shown = "(unreadable address)";
  if (lf::ParseHttpAddress(url, address, URLError)) shown = address.Display;
  URLError.clear();
  DebugLog("TViruzIvIO.LoadFromURL: " + shown + (ProxyAddress.empty() ? std::string() : " through a proxy"));

  lf::THttpRequest request;
  request.Url = url;
  request.Proxy = {ProxyAddress, ProxyUser, ProxyPassword};
  request.MaxBytes = URLMaxBytes;
  request.Abort = &Aborting;
  int32_t lastPercent = -1;
  request.OnProgress = [&](int64_t received, int64_t total) {
    if (total <= 0) return;
    const int32_t percent = int32_t(std::min(received, total) * 100 / total);
    if (percent == lastPercent) return;
    lastPercent = percent;
    DoProgress(this, percent);
  };

  lf::THttpReply reply;
  if (!WorkBitmap) {
    reply.Failure = lf::THttpFailure::Transfer;
    reply.Error = "There is no picture to load into";
  } else {
    reply = lf::HttpGet(request);
  }
  if (reply.Failure != lf::THttpFailure::None) {
    URLError = reply.Error;
    DebugLog("TViruzIvIO.LoadFromURL: " + URLError);
    // The reason the editor shows, as for a file that cannot be read.
    std::string text = reply.Error;
    if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    if (reply.Failure == lf::THttpFailure::Aborted)
      AbortReason.Set(iearCancelled);
    else if (reply.Failure == lf::THttpFailure::TooLarge)
      AbortReason.Set(iearTooLarge, text);
    else
      AbortReason.Set(iearFileAccess, text);
    ForgetFile();
    FailAndFinish();
    return;
  }
  // The stream loader recognises the content, loads it and finishes; a body
  // that is no picture it knows fails there.
  LoadFromBuffer(reply.Body.data(), int64_t(reply.Body.size()), ioUnknown);
  if (Aborting) URLError = "The resource is not a picture that can be read";
}
