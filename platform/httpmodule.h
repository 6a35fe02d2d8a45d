#pragma once
// What the web module (platform/curl/, lumaforge-http.so) gives the
// program: the two calls of platform/httpfetch.h, done with libcurl, which
// and whose thirty libraries the editor loads only when it first fetches
// or reads an address (platform/programmodule.h). The version is checked
// before either is called.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/httpfetch.h"

namespace lf {

// Raised whenever the calls below change.
inline constexpr uint32_t kHttpModuleVersion = 1;

struct THttpModule {
  uint32_t version = kHttpModuleVersion;
  bool (*parseAddress)(std::string_view url, THttpAddress& address, std::string& error) = nullptr;
  THttpReply (*get)(const THttpRequest& request) = nullptr;
};

// The module's one exported function: extern "C" const THttpModule* name().
inline constexpr const char* kHttpModuleEntry = "LumaforgeHttpModule";
using THttpModuleEntry = const THttpModule* (*)();

}  // namespace lf
