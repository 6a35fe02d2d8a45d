// Lists the scanners (none are present) and returns from main: the program
// ends with status 0. The configuration folder names a backend whose exit
// code needs its own static objects, which the exit handlers destroy.
//
// With the argument "held", the listing is held by the tests' own backend
// (tests/platform/sane_held) and its wait is stopped at once: the program
// returns from main while SANE's thread is still in the listing, and must
// end at once (the listing is held for a minute), with status 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sanedevice.h"

int main(int argc, char** argv) {
  const bool held = argc > 1 && std::strcmp(argv[1], "held") == 0;
  if (held) {
    // A file that is there for the whole run: the listing is held as long
    // as the backend holds any.
    const char* config = std::getenv("SANE_CONFIG_DIR");
    if (!config) return 2;
    setenv("LF_TEST_SANE_GATE", (std::string(config) + "/dll.conf").c_str(), 1);
    lf::SaneWaitHook() = [] { return true; };
  }
  std::string error;
  const std::vector<lf::TSaneDeviceInfo> devices = lf::SaneDevices(error);
  const char* expected = held ? "The search for scanners was stopped" : "No scanner was found";
  if (!devices.empty() || error != expected) {
    std::fprintf(stderr, "%zu devices, \"%s\"\n", devices.size(), error.c_str());
    return 1;
  }
  return 0;
}
