/*
 * Obtains the table of functions behind the video reader once per process and hands the same
 * pointer, or null with a stored reason, to every caller. The state sits in one function-local
 * TLoaded, filled under call_once. A linked table has to be set before the first VideoModule()
 * call, because Load reads it only then.
 */
#include "platform/videomodule.h"

#include <mutex>

#include "platform/programmodule.h"
#include "platform/videofileengine.h"

namespace {

constexpr const char* kModuleName = "lumaforge-video.so";

struct TLoaded {
  std::once_flag once;
  const TVideoModule* linked = nullptr;
  const TVideoModule* module = nullptr;
  std::string error;
};

TLoaded& Loaded() {
  static TLoaded loaded;
  return loaded;
}

void Load(TLoaded& l) {
  if (l.linked) {
    l.module = l.linked;
    return;
  }
  const auto entry = reinterpret_cast<TVideoModuleEntry>(
      LoadProgramModule(kModuleName, LF_DEFAULT_VIDEO_MODULE, kVideoModuleEntry, l.error));
  if (!entry) return;
  const TVideoModule* module = entry();
  if (!module || module->version != kVideoModuleVersion || module->guardBytes != sizeof(TIEVideoFile::TGuard) ||
      !module->makeFile || !module->prepareFrameConversion || !module->prepareDecoder) {
    l.error = std::string(kModuleName) + " is not the video reader of this build of Lumaforge";
    return;
  }
  l.module = module;
}

}  // namespace

const TVideoModule* VideoModule() {
  TLoaded& l = Loaded();
  std::call_once(l.once, [&l] { Load(l); });
  return l.module;
}

std::string VideoModuleError() {
  // Forces the load first, so the error is final when read.
  VideoModule();
  return Loaded().error;
}

void UseLinkedVideoModule(const TVideoModule* linked) { Loaded().linked = linked; }
