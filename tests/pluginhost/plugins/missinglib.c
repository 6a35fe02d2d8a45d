/* The library the test module "testmissing" imports. It is built so that the
 * module links, and never installed where the loader looks for it. */
#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int LfMissingRoutine(void) { return 42; }
