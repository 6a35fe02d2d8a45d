#pragma once
// Where a file that comes with the program lies (a program it starts, a
// module it loads): beside the program itself, as installed; else where
// the build put it (`buildPath`), for a program of the build tree that is
// not beside it (a test).

#include <string>

std::string ProgramFile(const char* fileName, const char* buildPath);
