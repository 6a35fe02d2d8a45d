/*
 * Forwards address parsing and fetching to a module loaded on first use, through the table of
 * function pointers its entry returns. Both calls go through HttpModule; without a table, parsing
 * returns false and a fetch replies with a Transfer failure and the reason.
 */
#include "platform/httpfetch.h"

#include <mutex>

#include "platform/httpmodule.h"
#include "platform/programmodule.h"

namespace lf {

namespace {

constexpr const char* kModuleName = "lumaforge-http.so";

// The web module, loaded at the first call: nullptr, why in `error`, when
// it cannot be.
const THttpModule* HttpModule(std::string& error) {
  static std::once_flag once;
  static const THttpModule* module = nullptr;
  static std::string why;
  // Threads racing here wait for one load. A failed load also counts as done, so later calls give
  // the same reason without trying again.
  std::call_once(once, [] {
    const auto entry = reinterpret_cast<THttpModuleEntry>(
        LoadProgramModule(kModuleName, LF_DEFAULT_HTTP_MODULE, kHttpModuleEntry, why));
    if (!entry) return;
    const THttpModule* loaded = entry();
    if (!loaded || loaded->version != kHttpModuleVersion || !loaded->parseAddress || !loaded->get) {
      why = std::string(kModuleName) + " is not the web reader of this build of Lumaforge";
      return;
    }
    // Set only after the checks, so callers use its pointers untested.
    module = loaded;
  });
  if (!module) error = "Lumaforge's web reader could not be loaded (" + why + ")";
  return module;
}

}  // namespace

bool ParseHttpAddress(std::string_view url, THttpAddress& address, std::string& error) {
  const THttpModule* module = HttpModule(error);
  return module && module->parseAddress(url, address, error);
}

THttpReply HttpGet(const THttpRequest& request) {
  THttpReply reply;
  const THttpModule* module = HttpModule(reply.Error);
  if (!module) {
    reply.Failure = THttpFailure::Transfer;
    return reply;
  }
  return module->get(request);
}

}  // namespace lf
