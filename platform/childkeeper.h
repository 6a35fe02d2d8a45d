#pragma once
// Children of this program that threads of their own start and reap, for
// callers that must not wait and whose threads do not last:
// - a child that asks to be ended with its parent (a parent-death signal)
//   is ended by the system when the thread that started it ends, not the
//   program: such children are started by one thread that lasts as long as
//   the program, never by a loading thread;
// - a child killed is reaped apart, so that its killer does not wait while
//   the system frees its memory (a quarter of a second for a few GB).

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/childprocess.h"

namespace lf {

// SpawnChild, run on the program's starting thread.
pid_t SpawnLastingChild(const TChildProgram& program, std::string& error);
// Runs `work` on the program's starting thread, after what was handed to
// it before, without waiting for it (false, and nothing run, when there is
// no such thread).
bool RunOnStarter(std::function<void()> work);
// Waits until the starting thread has done everything handed to it.
void WaitForStarter();
// Reaps `pid`, a child of this program that was killed, on the program's
// reaping thread.
void ReapApart(pid_t pid);
// Waits until every child handed to ReapApart has been reaped.
void WaitForReapedApart();

}  // namespace lf
