// Lists the scanners (none are present) and returns from main: the program
// ends with status 0. The configuration folder names a backend whose exit
// code needs its own static objects, which the exit handlers destroy.
#include <cstdio>
#include <string>

#include "platform/sanedevice.h"

int main() {
  std::string error;
  const std::vector<lf::TSaneDeviceInfo> devices = lf::SaneDevices(error);
  if (!devices.empty() || error != "No scanner was found") {
    std::fprintf(stderr, "%zu devices, \"%s\"\n", devices.size(), error.c_str());
    return 1;
  }
  return 0;
}
