// The entry point of lumaforge-video.so (platform/videomodule.h): the one
// symbol the module exports.
#include "platform/ffmpeg/ffmpegvideofile.h"

extern "C" __attribute__((visibility("default"))) const TVideoModule* LumaforgeVideoModule() {
  return FfmpegVideoModule();
}
