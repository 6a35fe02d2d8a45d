// Seeded: a codec reaching the IO component from its own folder.
#include "../viruzivio.h"
// Seeded: an include written from the file's folder.
#include "codec.h"
