#pragma once
// The worker's template: a process forked from the editor as it starts,
// before any thread, that makes each worker (platform/limitedworker.h) by
// a fork of itself, so that a worker is ready at once instead of after the
// loading of its program's libraries (a fifth of a second, most of it
// FFmpeg's). It holds every library the editor loaded, starts no thread,
// and waits on its socket for a request, which carries the new worker's
// socket. Each worker it makes is the editor's child, as a started one
// would be (its end, its parent-death signal and its parent check are the
// same), and runs the worker's main as the program would. The template
// ends with the editor.

#include <sys/types.h>

#include <string>

namespace lf {

// The worker's main (worker/workermain.h).
using TWorkerMain = int (*)(int argc, char** argv);

// Forks the template, whose workers run `workerMain`. To be called at the
// very start of the program, while it has one thread: false (and none
// made) when another runs already or the fork fails.
bool InstallWorkerTemplate(TWorkerMain workerMain);
// A worker made by the template, with `socket` as its
// workerproto::kSocketFd: its process id, or -1 when there is no template
// or it made none (why in `error`; the template is not asked again).
pid_t StartWorkerFromTemplate(int socket, std::string& error);

}  // namespace lf
