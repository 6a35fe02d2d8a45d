#include "imagemodel/picture.h"
