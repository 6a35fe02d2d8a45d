#pragma once
// Fetches one resource from an "http://" or "https://" address with libcurl:
// a blocking transfer with progress and abort, an optional proxy, a limit on
// the size of the body and at most five redirects (to http or https only).
// Only a complete reply with a 2xx status is handed back: an error page, a
// body cut short, a body over the limit or a stopped transfer gives a reason
// and no bytes.
//
// Passwords (of the address and of the proxy) never appear in a reason or
// in the address text meant for messages and logs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lf {

inline constexpr int32_t kHttpMaxRedirects = 5;

enum class THttpFailure : uint8_t {
  None,
  BadAddress,        // not an address the loader takes: scheme, host, port or path
  Connect,           // the host or the proxy cannot be reached
  Status,            // the server answered with a status other than 2xx
  TooLarge,          // the body is larger than the limit
  Incomplete,        // the connection ended before the whole body came
  TooManyRedirects,  // more than kHttpMaxRedirects
  Aborted,           // the caller stopped the transfer
  Transfer,          // any other transfer error
};

// An address as curl's URL parser reads it.
struct THttpAddress {
  std::string Scheme;  // "http" or "https", lower case
  std::string Host;    // an IPv6 literal keeps its brackets
  int32_t Port = 0;    // the scheme's default when the address names none
  std::string Path;    // from the first "/" on, without query
  std::string User;
  bool HasPassword = false;
  std::string Display;  // the whole address without its password
};

// Reads `url`. False, with a sentence in `error`, for anything but an
// http or https address with a host, a port from 1 to 65535 when one is
// given, and a path after the host ("http://host" names no resource).
bool ParseHttpAddress(std::string_view url, THttpAddress& address, std::string& error);

struct THttpProxy {
  // Empty: a direct connection; the proxy variables of the environment are
  // not used either.
  std::string Address;
  std::string User;
  std::string Password;
};

struct THttpRequest {
  std::string Url;
  THttpProxy Proxy;
  // The largest body taken, in bytes (at least 1).
  int64_t MaxBytes = int64_t(1) << 29;
  // Bytes received so far and the announced length (0 when the server
  // announced none); called on the calling thread, also while no bytes come.
  std::function<void(int64_t received, int64_t total)> OnProgress;
  // Read during the transfer: true stops it.
  const std::atomic<bool>* Abort = nullptr;
};

struct THttpReply {
  THttpFailure Failure = THttpFailure::None;
  int32_t Status = 0;         // the last HTTP status seen, 0 when none
  std::string Error;          // why it failed, empty on success
  std::vector<uint8_t> Body;  // empty unless Failure is None
};

THttpReply HttpGet(const THttpRequest& request);

}  // namespace lf
