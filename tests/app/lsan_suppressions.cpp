// Fontconfig keeps its caches until the process ends; the leak checker
// would report them after every test that draws text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libdbus\n"; }
