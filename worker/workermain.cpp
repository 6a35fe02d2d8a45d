// The worker (platform/limitedworker.h): runs the editor's jobs one at a
// time, under the limits the editor sets on it before each, and is ended
// by the editor when it passes them or the user cancels. It talks to the
// editor over the socket it finds at workerproto::kSocketFd, and ends when
// the editor closes it.

#include "worker/workermain.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/socketmessage.h"
#include "platform/workerprotocol.h"
#include "worker/workerjobs.h"

namespace {

namespace proto = lf::workerproto;

constexpr int kSocket = proto::kSocketFd;
// Free heap a worker keeps between sessions.
constexpr size_t kKeptFreeHeap = size_t(64) << 20;

// An answer that cannot be sent (larger than a message; the editor gone)
// ends the worker: the editor, which waits for one, is told by its end.
void Send(uint32_t type, const lf::wire::Writer& payload = {}, const std::vector<int>& fds = {}) {
  bool sent = false;
  try {
    sent = lf::SendSocketMessage(kSocket, type, payload, fds);
  } catch (const std::bad_alloc&) {
    _exit(proto::kTooLargeExitCode);
  }
  if (!sent) _exit(proto::kNoAnswerExitCode);
}

void Refuse(const std::string& why) {
  lf::wire::Writer w;
  Send(proto::kRefused, w.Str(why));
}

// A call's memory limit is on the worker's address space, where what is
// reserved counts as if it were used: each thread a decoder starts would
// take a heap of its own (64 MB reserved) and a stack of the process's
// stack limit (8 MB), so that a 1080p H.264 decode that held 114 MB
// reserved 932 MB and passed a limit of 300 MB. The threads share the one
// heap (which cost no speed in decoding or drawing), and a stack is 1 MB,
// eight times what FFmpeg's decoders and Qt's painter were seen to run on.
void ReserveLittlePerThread() {
  constexpr size_t kThreadStackBytes = size_t(1) << 20;
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

// The job of a call that waits for this worker as it gets ready (the
// editor says so before the hello it waits for), or 0.
uint32_t WantedJob() {
  static uint32_t wanted = 0;
  pollfd incoming{kSocket, POLLIN, 0};
  while (!wanted && poll(&incoming, 1, 0) > 0) {
    lf::TSocketMessage m;
    const lf::TSocketReceive got = lf::ReceiveSocketMessage(kSocket, m);
    if (got == lf::TSocketReceive::Closed) _exit(0);
    if (got != lf::TSocketReceive::Message || m.Type != proto::kWanted) continue;
    lf::wire::Reader rd(m.Payload);
    const uint32_t job = rd.U32();
    // A job of no family still ends the preparing: its call waits.
    wanted = rd.ok() && FindWorkerJob(job) ? job : proto::kEcho;
  }
  return wanted;
}

}  // namespace

int RunWorker(int argc, char** argv) {
  // The worker ends with the editor, whatever it is doing: the system kills
  // it when the editor ends, and one whose editor ended before it could ask
  // is another's child already.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const char* parent = std::getenv(proto::kParentEnv); parent && std::to_string(getppid()) != parent) _exit(0);
  // A worker ended past its limits, or by a hostile file, leaves no core
  // file behind.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // The blocks a drawing or a decode makes and frees again and again (a
  // metafile's records, a bitmap record's picture, the painter's scratch)
  // come from the heap and stay there between uses: mapped afresh for each
  // one, as the allocator does by default from 128 KB on, every page of
  // each was brought in and cleared again (a warm drawing of 42 bitmaps
  // took twice as long). Much free heap still goes back at a reset.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ReserveLittlePerThread();
  // A failed allocation that no job can catch (inside a library that lets
  // no exception out, or on one of its threads) ends the worker with the
  // code that tells the editor memory ran out, not with SIGABRT, which it
  // would take for a damaged file.
  std::set_terminate([] {
    try {
      if (const std::exception_ptr thrown = std::current_exception()) std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      _exit(proto::kTooLargeExitCode);
    } catch (...) {
    }
    abort();
  });
  const uint32_t ready = PrepareWorkerJobs(argc, argv, WantedJob);
  lf::wire::Writer hello;
  Send(proto::kHello, hello.U32(proto::kHelloMagic).U32(proto::kVersion).U32(ready));
  for (;;) {
    // The last call's memory limit holds until the editor sets the next
    // one, before it sends the request: nothing is allocated for it before
    // it comes (at the limit, the buffer it is read into could not be).
    pollfd incoming{kSocket, POLLIN, 0};
    while (poll(&incoming, 1, -1) < 0 && errno == EINTR) {
    }
    lf::TSocketMessage m;
    const lf::TSocketReceive got = lf::ReceiveSocketMessage(kSocket, m);
    // The editor is gone (or closed the socket): so is the work. The
    // process ends without its exit handlers, which Qt's globals do not
    // survive in any order.
    if (got == lf::TSocketReceive::Closed) _exit(0);
    if (got == lf::TSocketReceive::Broken) {
      Refuse("a message of no known form");
      continue;
    }
    if (m.Type == proto::kReset) {
      ResetWorkerJobs();
      // Much free heap goes back to the system; a little stays, its pages
      // ready for the next session, which would otherwise fault them all in
      // again (a video's open and frames took twice as long).
      if (mallinfo2().fordblks > kKeptFreeHeap) malloc_trim(0);
      Send(proto::kDone);
      continue;
    }
    // Said as the hello was on its way: that call has come since.
    if (m.Type == proto::kWanted) continue;
    if (m.Type == proto::kPrepare) {
      lf::wire::Reader rd(m.Payload);
      PrepareJobFamilies(rd.U32());
      Send(proto::kDone);
      continue;
    }
    const TWorkerJobFunction job = FindWorkerJob(m.Type);
    if (!job) {
      Refuse("no job of type " + std::to_string(m.Type));
      continue;
    }
    lf::wire::Reader request(m.Payload);
    lf::wire::Writer answer;
    TWorkerCall call{request, m.Fds, answer, {}};
    bool done = false;
    try {
      // The editor has a family readied before its first call; were it
      // not, it is readied here, under the call's limits.
      PrepareJobFamilies(proto::FamilyOf(m.Type));
      done = job(call);
    } catch (const std::bad_alloc&) {
      Send(proto::kTooLarge);
      continue;
    }
    if (done)
      Send(proto::kDone, answer, call.AnswerFds);
    else
      Refuse(call.Why);
  }
}
