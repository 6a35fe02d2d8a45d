#pragma once
// The hard limits of a worker process, beside the load's resource policy
// (imagemodel/ieresources.h): the work of a library that cannot be
// bounded from outside (FFmpeg's video decoders) runs in a worker that the
// editor ends at the limits of each call (platform/workerprocess.h): the
// memory the load's budget has left, and the processor seconds below.

#include <cstdint>
#include <string>

// Processor seconds one call of a worker may spend: a video's open and its
// frame, two calls, stay within the 10 s no picture may take. The editor
// sets it from its settings at start-up; [Limits] is its section.
inline constexpr int32_t kDefaultMaxProcessorSeconds = 5;
inline int32_t MaxProcessorSeconds = kDefaultMaxProcessorSeconds;
inline constexpr const char* kMaxProcessorSecondsKey = "MaxProcessorSeconds";

// The refusals of a call ended at a limit, naming the setting that raises
// it: the processor seconds, and the memory (`left` of `limit`) the load
// had left.
std::string WorkerProcessorText(int32_t seconds);
std::string WorkerMemoryText(int64_t left, int64_t limit);
