/*
 * Fixes two glibc malloc thresholds, which also turns off their self-adjustment.
 */
#include "platform/heappolicy.h"

#include <malloc.h>

void UseEditorHeapPolicy() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}
