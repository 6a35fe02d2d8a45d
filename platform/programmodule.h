#pragma once
// The program's own shared objects (modules), each of which holds a part
// that needs libraries of its own (FFmpeg, libcurl): a process loads one
// when it first uses that part, so that the editor starts without the
// libraries it does not use yet. A module lies beside the program; a
// program of the build tree that is not there (a test) finds it at its
// place in the build.

#include <string>

// Loads the module `fileName` (never let go of: call it once) and
// gives its entry function `entry`: nullptr, with why in `error`, when it
// cannot be loaded or has no such function. `buildPath` is where the build
// put it.
void* LoadProgramModule(const char* fileName, const char* buildPath, const char* entry, std::string& error);
