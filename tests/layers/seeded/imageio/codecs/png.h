#include "imageio/codecs/codec.h"
