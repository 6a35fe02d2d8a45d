#pragma once
// The worker's template: a process forked from the editor as it starts,
// before any thread, that makes each worker (platform/limitedworker.h) by
// a fork of itself, so that a worker is ready at once instead of after the
// loading of its program's libraries (a fifth of a second, most of it
// FFmpeg's). It holds every library the editor loaded and the video
// module (platform/videomodule.h), which it loads itself, starts no thread,
// and waits on its socket for a request, which carries the new worker's
// socket. Each worker it makes is the editor's child, as a started one
// would be (its end, its parent-death signal and its parent check are the
// same), and runs the worker's main as the program would. The template
// ends with the editor.
//
// The template and what it makes start in a process group of their own;
// the editor takes each worker it is told of into its own group. Whatever
// is still in the template's group besides the template was made for a
// request the editor gave up on, and is ended and reaped: no worker the
// editor did not take outlives a failed request, and none holds the socket
// of a worker the editor started instead (that one gets a socket of its
// own).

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
// or it made none (why in `error`). Asked by the program's starting
// thread (platform/childkeeper.h), never a loading one: it may wait up to
// kWorkerTemplateAnswerMs. After a failure the caller lets `socket` go and
// gives the worker it starts instead a socket of its own. A template that
// could not make a worker (a clone that failed for want of memory or
// processes) is asked again at the next start; one that did not answer in
// time is asked again once its answer has come (whatever it made for the
// request ended then), and until then answers at once that it is not
// ready; one that is gone is not asked again.
pid_t StartWorkerFromTemplate(int socket, std::string& error);

// How long the template's answer is waited for: it clones itself, which
// takes a few milliseconds.
inline constexpr int kWorkerTemplateAnswerMs = 1000;

}  // namespace lf
