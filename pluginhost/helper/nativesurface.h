/* The native test build of the helper has no windowing system. There, the
 * device context a plug-in hands to the display-pixels routine is the
 * 32-bit address of this plain surface: 32-bit pixels (blue, green, red,
 * alpha bytes), rows from the top. Plain C: the test plug-ins draw on it. */
#ifndef LF_PLUGINHOST_HELPER_NATIVESURFACE_H
#define LF_PLUGINHOST_HELPER_NATIVESURFACE_H

#include "pluginhost/filterrecord.h"

typedef struct LfNativeSurface {
  int32_t width;
  int32_t height;
  int32_t rowBytes;
  lf_ptr32 bits;
} LfNativeSurface;

#endif /* LF_PLUGINHOST_HELPER_NATIVESURFACE_H */
