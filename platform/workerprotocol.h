#pragma once
// What the editor and its worker (`lumaforge-worker`, worker/) say to each
// other over their socket (platform/socketmessage.h). The editor sends a
// job's request: the job's number as the message's type, its fields as the
// payload, and any descriptors it hands over. The worker runs the job and
// answers with one message: kDone and the job's answer, kTooLarge when an
// allocation failed, or kRefused with why for a request it cannot read.
// kReset and kHello are the worker's own.

#include <cstdint>

namespace lf::workerproto {

inline constexpr uint32_t kHelloMagic = 0x4B57464C;  // "LFWK"
inline constexpr uint32_t kVersion = 2;

// The worker's socket: this descriptor number in the worker.
inline constexpr int kSocketFd = 3;
// The worker's exit code when memory ran out where no answer could be sent.
inline constexpr int kTooLargeExitCode = 86;

// The jobs (each one's request and answer are described where it is run,
// worker/*job.cpp, and where it is asked).
enum Job : uint32_t {
  // For the tests of the worker's limits (worker/testjobs.cpp).
  kEcho = 1,         // u32 bytes; descriptor of a file holding them: answers them
  kSpin = 2,         // works until it is ended
  kAllocate = 3,     // u64 bytes: allocates and writes them, answers u8 1
  kRaiseSignal = 4,  // u32 signal: the worker dies of it
  kMapAndRead = 5,   // descriptor of a memory file: maps it whole and reads it, answers u64 its bytes' sum
  kThreads = 6,      // u32 threads, u64 bytes: each allocates and writes them, all at once; answers u8 1
  kUncaughtOom = 7,  // a thread of its own fails an allocation that nothing catches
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
  kHello = 1001,     // u32 magic, u32 version (once, when it is ready)
  kDone = 1002,      // the job's answer
  kTooLarge = 1003,  // an allocation failed
  kRefused = 1004,   // string why
};

}  // namespace lf::workerproto
