// A SANE backend of the tests' own, "lfheld", which SANE's dll backend
// loads from LD_LIBRARY_PATH: it finds no device, and holds each listing
// while the file that LF_TEST_SANE_GATE names exists (a minute at most), as
// a backend waiting for scanners on the network does. Its other calls are
// SANE's "unsupported".
#include <sane/sane.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

extern "C" {

SANE_Status sane_lfheld_init(SANE_Int* version, SANE_Auth_Callback) {
  if (version) *version = SANE_VERSION_CODE(1, 0, 0);
  return SANE_STATUS_GOOD;
}

void sane_lfheld_exit() {}

SANE_Status sane_lfheld_get_devices(const SANE_Device*** list, SANE_Bool) {
  static const SANE_Device* none[] = {nullptr};
  const char* gate = std::getenv("LF_TEST_SANE_GATE");
  struct stat st;
  for (int i = 0; gate && i < 12000 && stat(gate, &st) == 0; ++i) {
    const timespec moment{0, 5000000};
    nanosleep(&moment, nullptr);
  }
  *list = none;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_lfheld_open(SANE_String_Const, SANE_Handle*) { return SANE_STATUS_INVAL; }

}  // extern "C"
