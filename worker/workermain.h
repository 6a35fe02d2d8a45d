#pragma once
// The worker's main (worker/workermain.cpp), run by the program
// `lumaforge-worker` and, in the editor, by each worker its template makes
// (platform/workertemplate.h). It never returns: the worker ends when the
// editor closes its socket.

int RunWorker(int argc, char** argv);
