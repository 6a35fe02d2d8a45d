// Seeded: the imageio core reaching a codec from its own folder.
#include "codecs/png.h"
