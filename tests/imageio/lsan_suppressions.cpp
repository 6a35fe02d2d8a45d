// Leaks inside outside libraries that these tests cannot free, named here so
// that the leak checker knows them however the tests are started: SANE's
// test backend keeps a few blocks after a cancelled scan and after a 16-bit
// colour scan.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane-test\n"; }
