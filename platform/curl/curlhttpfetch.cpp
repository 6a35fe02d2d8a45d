#include "platform/httpmodule.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace lf {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One part of a parsed address, empty when it is not there.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string r(text);
  curl_free(text);
  return r;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Every occurrence of each secret replaced by "***".
std::string Scrub(std::string text, std::initializer_list<const std::string*> secrets) {
  for (const std::string* s : secrets) {
    if (!s || s->empty()) continue;
    for (size_t at = text.find(*s); at != std::string::npos; at = text.find(*s, at + 3))
      text.replace(at, s->size(), "***");
  }
  return text;
}

// The address parsed into `u`, or false with a sentence in `error`.
bool ParseInto(std::string_view url, CURLU* u, THttpAddress& a, std::string& error) {
  const std::string text(url);
  if (text.find('\0') != std::string::npos) {
    error = "The address holds a zero character";
    return false;
  }
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    error = "The port of the address is not a number from 1 to 65535";
    return false;
  }
  if (rc != CURLUE_OK) {
    error = std::string("The address cannot be read: ") + curl_url_strerror(rc);
    return false;
  }
  a.Scheme = Lower(Part(u, CURLUPART_SCHEME));
  if (a.Scheme != "http" && a.Scheme != "https") {
    error = "Only http:// and https:// addresses can be loaded";
    return false;
  }
  a.Host = Part(u, CURLUPART_HOST);
  // curl takes "http:///name" as the host "name"; the address names none.
  const size_t slashes = text.find("://");
  if (a.Host.empty() || slashes == std::string::npos || text.compare(slashes + 3, 1, "/") == 0) {
    error = "The address names no host";
    return false;
  }
  const std::string port = Part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  int32_t p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    error = "The port of the address is not a number from 1 to 65535";
    return false;
  }
  a.Port = p;
  // curl reads "http://host" as the path "/"; an address of a picture names
  // the picture, so one that stops after the host (or goes on with a query
  // or fragment) is refused rather than fetching the server's start page.
  const size_t authorityEnd = text.find_first_of("/?#", slashes + 3);
  if (authorityEnd == std::string::npos || text[authorityEnd] != '/') {
    error = "The address has no path after the host";
    return false;
  }
  a.Path = Part(u, CURLUPART_PATH);
  a.User = Part(u, CURLUPART_USER);
  a.HasPassword = !Part(u, CURLUPART_PASSWORD).empty();
  {
    UrlHandle shown(curl_url_dup(u));
    if (shown) {
      curl_url_set(shown.get(), CURLUPART_PASSWORD, nullptr, 0);
      a.Display = Part(shown.get(), CURLUPART_URL);
    }
  }
  return true;
}

// What the transfer callbacks share.
struct Transfer {
  const THttpRequest* request = nullptr;
  std::vector<uint8_t> body;
  bool tooLarge = false;
  bool aborted = false;
  bool reserved = false;
  CURL* curl = nullptr;
};

bool AbortAsked(const Transfer& t) { return t.request->Abort && t.request->Abort->load(); }

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (AbortAsked(t)) {
    t.aborted = true;
    return 0;
  }
  if (int64_t(t.body.size()) + int64_t(n) > t.request->MaxBytes) {
    t.tooLarge = true;
    return 0;
  }
  if (!t.reserved) {
    // The announced length is only a hint from the other side: reserve no
    // more than a modest first block of it; the vector grows with the data.
    t.reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      t.body.reserve(size_t(std::min<curl_off_t>({length, t.request->MaxBytes, curl_off_t(16) << 20})));
  }
  t.body.insert(t.body.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
  return n;
}

int OnTransferInfo(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (AbortAsked(t)) {
    t.aborted = true;
    return 1;
  }
  if (t.request->OnProgress) t.request->OnProgress(int64_t(dlNow), int64_t(dlTotal));
  return 0;
}

THttpReply Failed(THttpFailure failure, std::string error, int32_t status = 0) {
  THttpReply r;
  r.Failure = failure;
  r.Error = std::move(error);
  r.Status = status;
  return r;
}

bool CurlParseAddress(std::string_view url, THttpAddress& address, std::string& error) {
  InitCurlOnce();
  UrlHandle u(curl_url());
  if (!u) {
    error = "Out of memory";
    return false;
  }
  address = {};
  return ParseInto(url, u.get(), address, error);
}

THttpReply CurlGet(const THttpRequest& request) {
  InitCurlOnce();
  UrlHandle u(curl_url());
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!u || !curl) return Failed(THttpFailure::Transfer, "The transfer cannot be set up");
  THttpAddress address;
  std::string error;
  if (!ParseInto(request.Url, u.get(), address, error)) return Failed(THttpFailure::BadAddress, error);
  if (request.MaxBytes < 1) return Failed(THttpFailure::TooLarge, "The size limit of downloads is 0");

  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  char curlError[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, u.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(kHttpMaxRedirects));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/4.*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Error statuses end the transfer before their page is read.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A slow link is waited for as long as bytes keep coming; one that sends
  // nothing at all for two minutes is given up (the caller can stop sooner).
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.MaxBytes));
  // An empty proxy name turns off the environment's proxy variables too.
  curl_easy_setopt(c, CURLOPT_PROXY, request.Proxy.Address.c_str());
  if (!request.Proxy.Address.empty()) {
    if (!request.Proxy.User.empty()) curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, request.Proxy.User.c_str());
    if (!request.Proxy.Password.empty()) curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, request.Proxy.Password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const std::string urlPassword = Part(u.get(), CURLUPART_PASSWORD);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const int32_t st = int32_t(std::clamp(status, 0L, 999L));
  auto clean = [&](std::string s) { return Scrub(std::move(s), {&request.Proxy.Password, &urlPassword}); };
  const std::string detail = clean(curlError[0] ? curlError : curl_easy_strerror(rc));

  if (t.aborted || rc == CURLE_ABORTED_BY_CALLBACK)
    return Failed(THttpFailure::Aborted, "The download was stopped", st);
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return Failed(THttpFailure::TooLarge,
                  "The resource is larger than the limit of " + std::to_string(request.MaxBytes) + " bytes", st);
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_HTTP_RETURNED_ERROR:
      return Failed(THttpFailure::Status, "The server answered with status " + std::to_string(st), st);
    case CURLE_TOO_MANY_REDIRECTS:
      return Failed(THttpFailure::TooManyRedirects,
                    "The address redirects more than " + std::to_string(kHttpMaxRedirects) + " times", st);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Failed(THttpFailure::Incomplete, "The connection ended before the whole resource came: " + detail, st);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Failed(THttpFailure::Connect, "The server cannot be reached: " + detail, st);
    default:
      return Failed(THttpFailure::Transfer, "The download failed: " + detail, st);
  }
  // A 3xx left over (no Location, or a 304) or a 1xx is no picture either.
  if (st < 200 || st > 299)
    return Failed(THttpFailure::Status, "The server answered with status " + std::to_string(st), st);
  THttpReply r;
  r.Status = st;
  r.Body = std::move(t.body);
  return r;
}

}  // namespace

}  // namespace lf

// The entry point of lumaforge-http.so: the one symbol the module exports.
extern "C" __attribute__((visibility("default"))) const lf::THttpModule* LumaforgeHttpModule() {
  static const lf::THttpModule module{lf::kHttpModuleVersion, &lf::CurlParseAddress, &lf::CurlGet};
  return &module;
}
