// lumaforge-worker: serves the editor's requests on descriptor 3 (see
// platform/workerprocess.h) until the editor closes its end. Started by the
// editor's worker pool, never by hand.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "imageio/ioinit.h"
#include "platform/workerprocess.h"
#include "worker/videojob.h"

namespace {

constexpr int kEditorSocket = 3;

// A worker whose editor is gone (it crashed, or was killed) stops within a
// moment, whatever call it is in: nobody is left to hold it to its limits.
void EndWithTheEditor(pid_t editor) {
  std::thread([editor] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (getppid() != editor) _exit(2);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "%s: started by Lumaforge, serves it on descriptor %d\n", argv[0], kEditorSocket);
    return 2;
  }
  // A decoder that dies of a signal leaves no core file behind.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // Nothing of the editor's but the socket stays open here.
  close_range(kEditorSocket + 1, ~0U, 0);
  EndWithTheEditor(getppid());

  ViruzIvIOInitialization();
  bool served = false;
  {
    TVideoJob video;
    served = lf::ServeWorkerRequests(
        kEditorSocket, [&](lf::TWorkerMessage& request, lf::TWorkerMessage& reply) { video.Handle(request, reply); });
  }
  ViruzIvIOFinalization();
  return served ? 0 : 1;
}
