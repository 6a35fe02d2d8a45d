#include "imageio/codecs/png.h"
