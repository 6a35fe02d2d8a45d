// Linked into the editor only in the sanitizer build. Blocks that system
// libraries keep until the process ends and never free: fontconfig's
// caches, libdbus's connection data (Qt's accessibility bridge opens it),
// and what the SANE backends keep after listing scanners (the editor never
// ends its SANE session: their exit code is not safe to run after their
// own statics are gone). A leak of the editor's own is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libdbus\nleak:libsane\n"; }
