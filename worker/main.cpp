// The worker program (worker/workermain.h).

#include "worker/workermain.h"

int main(int argc, char** argv) { return RunWorker(argc, argv); }
