#pragma once
// What the editor and its worker (`lumaforge-worker`, worker/) say to each
// other over their socket (platform/socketmessage.h). The editor sends a
// job's request: the job's number as the message's type, its fields as the
// payload, and any descriptors it hands over. The worker runs the job and
// answers with one message: kDone and the job's answer, kTooLarge when an
// allocation failed, or kRefused with why for a request it cannot read.
// kReset, kHello, kWanted and kPrepare are the worker's own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lf::workerproto {

inline constexpr uint32_t kHelloMagic = 0x4B57464C;  // "LFWK"
inline constexpr uint32_t kVersion = 3;

// The worker's socket: this descriptor number in the worker.
inline constexpr int kSocketFd = 3;
// The environment variable that gives the worker its editor's process id.
inline constexpr const char* kParentEnv = "LUMAFORGE_WORKER_PARENT";
// The worker's exit code when memory ran out where no answer could be sent.
inline constexpr int kTooLargeExitCode = 86;
// The worker's exit code when its answer could not be sent (larger than a
// message): the editor, which waits for it, is told at once.
inline constexpr int kNoAnswerExitCode = 87;

// The most of a text from the worker (a reason it gives, which a hostile
// file may make as long as a message) that the editor passes on.
inline constexpr size_t kMaxWorkerTextBytes = 200;
// `text` cut to kMaxWorkerTextBytes, at the start of a character.
inline std::string CappedWorkerText(std::string_view text) {
  if (text.size() <= kMaxWorkerTextBytes) return std::string(text);
  size_t end = kMaxWorkerTextBytes;
  while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The jobs (each one's request and answer are described where it is run,
// worker/*job.cpp, and where it is asked).
enum Job : uint32_t {
  // For the tests of the worker's limits (worker/testjobs.cpp).
  kEcho = 1,         // u32 bytes (up to 1 MB); descriptor of a file holding them: answers them
  kSpin = 2,         // works until it is ended
  kAllocate = 3,     // u64 bytes: allocates and writes them, answers u8 1
  kRaiseSignal = 4,  // u32 signal: the worker dies of it
  kStall = 5,        // u8 how: 0 stops the worker (SIGSTOP), 1 works 2 ms in every 100 ms, without end
  kMapAndRead = 6,   // descriptor of a memory file: maps it whole and reads it, answers u64 its bytes' sum
  kThreads = 7,      // u32 threads, u64 bytes: each allocates and writes them, all at once; answers u8 1
  kUncaughtOom = 8,  // a thread of its own fails an allocation that nothing catches
  kReadToEnd = 9,    // descriptor: reads it to its end, as slowly as it comes; answers u64 its bytes
  // Metafiles (platform/metafileworker.h).
  kMetafileOpen = 10,
  kMetafileDraw = 11,
  // A video file's frames (imageio/videojobprotocol.h, worker/videojob.cpp).
  kVideoOpen = 20,
  kVideoFrame = 21,
};

enum Message : uint32_t {
  // editor to worker: forget what the jobs of the last session kept;
  // answered with kDone once it has (and is idle)
  kReset = 1000,
  // worker to editor
  kHello = 1001,     // u32 magic, u32 version, u32 families ready (once, when it is ready)
  kDone = 1002,      // the job's answer
  kTooLarge = 1003,  // an allocation failed
  kRefused = 1004,   // string why
  // editor to worker, before its hello: u32 job, a call of which waits for
  // it. It readies that job's family alone, says hello, and leaves the rest
  // to a kPrepare.
  kWanted = 1005,
  // editor to worker: u32 families, to ready with no call's limit on the
  // worker; answered with kDone
  kPrepare = 1006,
};

// What a family of jobs needs made before its first call (the Qt
// application and its painter's threads and fonts; the video readers and
// the frame's memory file), outside any call's limits.
enum Family : uint32_t {
  kMetafileFamily = 1,
  kVideoFamily = 2,
  kAllFamilies = kMetafileFamily | kVideoFamily,
};

// The families a job needs ready (none for the test jobs).
inline constexpr uint32_t FamilyOf(uint32_t job) {
  switch (job) {
    case kMetafileOpen:
    case kMetafileDraw:
      return kMetafileFamily;
    case kVideoOpen:
    case kVideoFrame:
      return kVideoFamily;
    default:
      return 0;
  }
}

}  // namespace lf::workerproto
