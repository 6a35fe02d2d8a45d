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

/* Nor has it windows. A test plug-in stands in for a window of its own (a
 * dialog) by counting it in LfNativeWindows while it is open; the helper
 * sets LfNativeWindowsInFront once it keeps the open ones in front of other
 * windows, and adds one to LfNativeWindowRaises each time it is asked to
 * bring them to the front again. Defined by the native helper, which makes
 * them seen by the modules it loads. */
#ifdef __cplusplus
extern "C" {
#endif
extern volatile int32_t LfNativeWindows;
extern volatile int32_t LfNativeWindowsInFront;
extern volatile int32_t LfNativeWindowRaises;
#ifdef __cplusplus
}
#endif

#endif /* LF_PLUGINHOST_HELPER_NATIVESURFACE_H */
