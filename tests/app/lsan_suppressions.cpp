// Fontconfig keeps its caches until the process ends; the leak checker
// would report them after every test that draws text. SANE's test backend
// keeps a few blocks after a stopped scan.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libdbus\nleak:libsane-test\n"; }
