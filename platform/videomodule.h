#pragma once
// Loads the video module (platform/videofileengine.h): lumaforge-video.so
// beside the program, else the one of the build the program comes from.
// FFmpeg and the hundred libraries it needs were half of the editor's
// start before its window; now they are loaded by the first TIEVideoFile a
// process makes, or ahead by the worker's template (platform/
// workertemplate.h), whose workers then have them at once.

#include <string>

struct TVideoModule;

// The module, loaded at the first call (later calls, from any thread, give
// the same); nullptr when it cannot be loaded or is of another build.
const TVideoModule* VideoModule();
// Why VideoModule() gave nullptr ("" when it did not).
std::string VideoModuleError();
// Uses `linked` instead of loading a module, when called before the first
// VideoModule(): for programs that link the reader in (the fuzzer).
void UseLinkedVideoModule(const TVideoModule* linked);
