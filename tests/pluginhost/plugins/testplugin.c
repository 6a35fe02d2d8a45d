/* Test filter plug-ins for the filter host. One source: every behaviour the
 * host tests need is one exported entry routine. Built twice: as a 32-bit
 * Windows module ("8BF", with PiPL resources) for the helper under Wine, and
 * as a native shared object for the native helper.
 *
 * Every entry reports each call to the host's progress routine as
 * (1000 + selector, 9999), so a test can read the sequence of selectors. */

#include <stdint.h>
#include <string.h>

#include "pluginhost/filterrecord.h"

#ifdef _WIN32
#include <windows.h>
#define EXPORT __declspec(dllexport)
static inline void SleepMs(int ms) { Sleep((DWORD)ms); }
#else
#include <unistd.h>
#define EXPORT __attribute__((visibility("default")))
static inline void SleepMs(int ms) { usleep((useconds_t)ms * 1000); }
#endif

#define PTR(x) ((void*)(uintptr_t)(x))
#define ENTRY(name) EXPORT void LF_CDECL name(int16_t selector, void* block, int32_t* data, int16_t* result)

static FilterRecord* Record(void* block) { return (FilterRecord*)block; }

static inline void Trace(FilterRecord* r, int16_t selector) {
  if (selector != kFilterSelectorAbout && r->progressProc)
    ((LfProgressProc)PTR(r->progressProc))(1000 + selector, 9999);
}

static inline int16_t Advance(FilterRecord* r) { return ((LfAdvanceStateProc)PTR(r->advanceState))(); }

static inline void SetRect16(LfRect16* d, int top, int left, int bottom, int right) {
  d->top = (int16_t)top;
  d->left = (int16_t)left;
  d->bottom = (int16_t)bottom;
  d->right = (int16_t)right;
}

static inline void ClearRects(FilterRecord* r) {
  SetRect16(&r->inRect, 0, 0, 0, 0);
  SetRect16(&r->outRect, 0, 0, 0, 0);
  SetRect16(&r->maskRect, 0, 0, 0, 0);
}

/* Whole picture in and out, planes 0..2. */
static inline void AskWhole(FilterRecord* r) {
  r->inRect = r->filterRect;
  r->outRect = r->filterRect;
  r->inLoPlane = r->outLoPlane = 0;
  r->inHiPlane = r->outHiPlane = 2;
}

/* out := f(in) over the delivered blocks (same size), every plane given. */
static inline void MapBlock(FilterRecord* r, int invert) {
  const int w = r->outRect.right - r->outRect.left, h = r->outRect.bottom - r->outRect.top;
  const int planes = r->outHiPlane - r->outLoPlane + 1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = (const uint8_t*)PTR(r->inData) + (intptr_t)y * r->inRowBytes;
    uint8_t* out = (uint8_t*)PTR(r->outData) + (intptr_t)y * r->outRowBytes;
    for (int x = 0; x < w; ++x)
      for (int p = 0; p < planes; ++p) {
        const uint8_t v = in[x * r->inColumnBytes + p];
        out[x * r->outColumnBytes + p] = (uint8_t)(invert ? 255 - v : v);
      }
  }
}

static inline void WholeFilter(void* block, int16_t selector, int16_t* result, int invert) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue) {
    MapBlock(r, invert);
    ClearRects(r);
  }
  *result = 0;
}

#ifdef LF_TESTPLUGIN_FILTERS
ENTRY(Identity) { WholeFilter(block, selector, result, 0); }
ENTRY(Invert) { WholeFilter(block, selector, result, 1); }

/* Horizontal strips of 7 rows, inverted; each new strip is a new block,
 * worked on for `delayMs`. */
static inline void InvertStrips(void* block, int16_t selector, int16_t* result, int delayMs) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  const int h = r->filterRect.bottom, w = r->filterRect.right;
  if (selector == kFilterSelectorStart) {
    SetRect16(&r->inRect, 0, 0, h < 7 ? h : 7, w);
    r->outRect = r->inRect;
    r->inLoPlane = r->outLoPlane = 0;
    r->inHiPlane = r->outHiPlane = 2;
  } else if (selector == kFilterSelectorContinue) {
    MapBlock(r, 1);
    if (delayMs > 0) SleepMs(delayMs);
    const int top = r->inRect.bottom;
    if (top >= h) {
      ClearRects(r);
    } else {
      SetRect16(&r->inRect, top, 0, top + 7 < h ? top + 7 : h, w);
      r->outRect = r->inRect;
    }
  }
}
ENTRY(Strips) { InvertStrips(block, selector, result, 0); }
/* The same, taking a while over each strip: the editor stays responsive
 * meanwhile. */
ENTRY(SlowStrips) { InvertStrips(block, selector, result, 60); }

/* Input at a rate of 2, output whole: out(x, y) = in(x / 2, y / 2). */
ENTRY(Sampled) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  const int h = r->filterRect.bottom, w = r->filterRect.right;
  if (selector == kFilterSelectorStart) {
    SetRect16(&r->inRect, 0, 0, (h + 1) / 2, (w + 1) / 2);
    r->inputRate = 0x00020000;
    r->outRect = r->filterRect;
    r->inLoPlane = r->outLoPlane = 0;
    r->inHiPlane = r->outHiPlane = 2;
  } else if (selector == kFilterSelectorContinue) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* in = (const uint8_t*)PTR(r->inData) + (y / 2) * r->inRowBytes + (x / 2) * r->inColumnBytes;
        uint8_t* out = (uint8_t*)PTR(r->outData) + y * r->outRowBytes + x * r->outColumnBytes;
        memcpy(out, in, 3);
      }
    ClearRects(r);
  }
}

/* A whole block, then an inner block asked for inside it: the host must serve
 * the inner input from its cache, and write the inner output back with the
 * layout it delivered (the outer block's row step). Only the inner
 * rectangle (rows 2..5, columns 3..7) ends inverted. */
ENTRY(Nested) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) {
    AskWhole(r);
  } else if (selector == kFilterSelectorContinue) {
    const uint8_t* outerIn = (const uint8_t*)PTR(r->inData);
    const int32_t outerRow = r->inRowBytes;
    SetRect16(&r->inRect, 2, 3, 6, 8);
    SetRect16(&r->outRect, 2, 3, 6, 8);
    if (Advance(r) != 0 || (const uint8_t*)PTR(r->inData) != outerIn + 2 * outerRow + 3 * 3 ||
        r->inRowBytes != outerRow || r->outRowBytes != outerRow) {
      *result = -30100;
      return;
    }
    MapBlock(r, 1);
    ClearRects(r);
  }
}

/* Output plane 1 (green) alone, set to 0. */
ENTRY(OnePlane) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) {
    r->outRect = r->filterRect;
    r->outLoPlane = r->outHiPlane = 1;
  } else if (selector == kFilterSelectorContinue) {
    const int w = r->outRect.right, h = r->outRect.bottom;
    if (r->outColumnBytes != 1) *result = -30100;
    for (int y = 0; y < h; ++y) memset((uint8_t*)PTR(r->outData) + y * r->outRowBytes, 0, (size_t)w);
    ClearRects(r);
  }
}

/* Planes 1..2 (green, blue) in and out, inverted. */
ENTRY(TwoPlanes) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) {
    r->inRect = r->outRect = r->filterRect;
    r->inLoPlane = r->outLoPlane = 1;
    r->inHiPlane = r->outHiPlane = 2;
  } else if (selector == kFilterSelectorContinue) {
    if (r->outColumnBytes != 2 || r->inColumnBytes != 2) *result = -30100;
    MapBlock(r, 1);
    ClearRects(r);
  }
}

/* Inverts, and asks for the mask block: its values go into the red plane
 * of the output where the host gave one (the automatic mask then blends). */
ENTRY(MaskRed) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) {
    AskWhole(r);
    if (r->haveMask) r->maskRect = r->filterRect;
  } else if (selector == kFilterSelectorContinue) {
    MapBlock(r, 1);
    if (r->haveMask) {
      const int w = r->outRect.right, h = r->outRect.bottom;
      if (!r->maskData || r->maskRowBytes != w) *result = -30100;
      for (int y = 0; y < h && r->maskData; ++y)
        for (int x = 0; x < w; ++x)
          ((uint8_t*)PTR(r->outData))[y * r->outRowBytes + x * 3] =
              ((const uint8_t*)PTR(r->maskData))[y * r->maskRowBytes + x];
    }
    ClearRects(r);
  }
}

/* Result codes: each entry fails at one selector. This one leaves a
 * parameter block shaped like Params' (below) with another value, 0x11, and
 * a data slot, so that a host handing it to Params would show. */
ENTRY(CancelInParameters) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorParameters) {
    const HandleProcs* hp = (const HandleProcs*)PTR(r->handleProcs);
    r->parameters = ((LfNewHandleProc)PTR(hp->newProc))(64);
    uint8_t* p = (uint8_t*)((LfLockHandleProc)PTR(hp->lockProc))(r->parameters, 0);
    p[63] = 0x11;
    ((LfUnlockHandleProc)PTR(hp->unlockProc))(r->parameters);
    *data = (int32_t)((LfNewHandleProc)PTR(hp->newProc))(8);
    *result = kErrUserCanceled;
  }
}
ENTRY(ColorModeAtStart) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = selector == kFilterSelectorStart ? -30101 : 0;
}
ENTRY(OneFromContinue) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue) {
    MapBlock(r, 1); /* the output written so far must not survive the cancel */
    *result = 1;
  }
}
/* Cancels in continue, and finish fails: the picture must still come back. */
ENTRY(FinishFailsAfterCancel) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue) *result = kErrUserCanceled;
  if (selector == kFilterSelectorFinish) *result = -30100;
}
/* Sets no rectangle at start: no continue call may come. */
ENTRY(NoRect) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = selector == kFilterSelectorContinue ? -30100 : 0;
}
/* An error with the plug-in's own text. */
ENTRY(ErrorWithText) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorPrepare) {
    uint8_t* s = (uint8_t*)PTR(r->errorString);
    s[0] = 5;
    memcpy(s + 1, "Oops!", 5);
    *result = -1234;
  }
}

/* Saved parameters and the suites: selector 1 stores a value in a new
 * parameter handle (grown with set size), keeps a handle in its data slot and
 * tries the buffer suite; the run paints the picture's red with the value. */
ENTRY(Params) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  const HandleProcs* hp = (const HandleProcs*)PTR(r->handleProcs);
  const BufferProcs* bp = (const BufferProcs*)PTR(r->bufferProcs);
  if (selector == kFilterSelectorParameters) {
    lf_ptr32 h = ((LfNewHandleProc)PTR(hp->newProc))(1);
    if (!h || ((LfSetHandleSizeProc)PTR(hp->setSizeProc))(h, 64) != 0 ||
        ((LfGetHandleSizeProc)PTR(hp->getSizeProc))(h) != 64 || hp->count != 7 || hp->version != 2) {
      *result = -30100;
      return;
    }
    uint8_t* p = (uint8_t*)((LfLockHandleProc)PTR(hp->lockProc))(h, 0);
    p[63] = 0x5A;
    ((LfUnlockHandleProc)PTR(hp->unlockProc))(h);
    r->parameters = h;
    *data = (int32_t)((LfNewHandleProc)PTR(hp->newProc))(8);
    lf_ptr32 buffer = 77;
    if (((LfAllocateBufferProc)PTR(bp->allocateProc))(0, &buffer) != kErrNilHandle || buffer != 77 ||
        ((LfAllocateBufferProc)PTR(bp->allocateProc))(1000, &buffer) != 0) {
      *result = -30100;
      return;
    }
    uint8_t* b = (uint8_t*)((LfLockBufferProc)PTR(bp->lockProc))(buffer, 0);
    b[999] = 1;
    ((LfUnlockBufferProc)PTR(bp->unlockProc))(buffer);
    ((LfFreeBufferProc)PTR(bp->freeProc))(buffer);
    if (((LfBufferSpaceProc)PTR(bp->spaceProc))() <= 0 || r->maxSpace <= 0) *result = -30100;
  } else if (selector == kFilterSelectorStart) {
    if (!r->parameters || !*data) {
      *result = -30100;
      return;
    }
    r->outRect = r->filterRect;
    r->outLoPlane = r->outHiPlane = 0;
  } else if (selector == kFilterSelectorContinue) {
    const uint8_t* p = (const uint8_t*)((LfLockHandleProc)PTR(hp->lockProc))(r->parameters, 0);
    const uint8_t v = p[63];
    ((LfUnlockHandleProc)PTR(hp->unlockProc))(r->parameters);
    for (int y = 0; y < r->outRect.bottom; ++y)
      memset((uint8_t*)PTR(r->outData) + y * r->outRowBytes, v, (size_t)r->outRect.right);
    ClearRects(r);
  }
}

/* Asks the host to choose a colour and paints the picture with it. */
ENTRY(PickColor) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) {
    AskWhole(r);
  } else if (selector == kFilterSelectorContinue) {
    ColorServicesInfo info;
    memset(&info, 0, sizeof info);
    info.selector = 0;
    info.resultSpace = 7;
    if (((LfColorServicesProc)PTR(r->colorServices))(&info) != 0 || info.infoSize != 36 || info.resultSpace != 0) {
      *result = -30100;
      return;
    }
    const int w = r->outRect.right, h = r->outRect.bottom;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* o = (uint8_t*)PTR(r->outData) + y * r->outRowBytes + x * 3;
        o[0] = (uint8_t)info.colorComponents[0];
        o[1] = (uint8_t)info.colorComponents[1];
        o[2] = (uint8_t)info.colorComponents[2];
      }
    ClearRects(r);
  }
}

/* Inverts, then polls the abort routine for up to 20 s. */
ENTRY(AbortPoll) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue) {
    MapBlock(r, 1);
    for (int i = 0; i < 2000; ++i) {
      if (((LfTestAbortProc)PTR(r->abortProc))()) return;
      SleepMs(10);
    }
    ClearRects(r);
  }
}

/* Writes through a null pointer. */
ENTRY(Crash) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue) {
    MapBlock(r, 1);
    volatile int* volatile nowhere = 0;
    *nowhere = 1;
  }
}

/* Never returns from continue and never polls for a cancel. */
ENTRY(Hang) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue)
    for (;;) SleepMs(100);
}

/* The about box: answers 7 when the about block points at platform data. */
ENTRY(About) {
  (void)data;
  if (selector == kFilterSelectorAbout) {
    const AboutRecord* a = (const AboutRecord*)block;
    *result = a->platformData ? 7 : -30100;
    return;
  }
  WholeFilter(block, selector, result, 0);
}

/* The dialog preview: draws a 2 x 2 part of a pixel map of its own (bounds
 * not at the origin) through the display-pixels routine onto a surface of
 * its own, reads the first drawn pixel back, and paints the picture with
 * it. A source rectangle outside the map must be refused. */
static uint32_t g_previewPixel;

#ifdef _WIN32
typedef struct Surface {
  HDC dc;
  HBITMAP bitmap;
  uint8_t* bits;
} Surface;
static int OpenSurface(FilterRecord* r, Surface* s) {
  (void)r;
  BITMAPINFO info;
  memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 8;
  info.bmiHeader.biHeight = -8;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  s->dc = CreateCompatibleDC(NULL);
  s->bitmap = CreateDIBSection(s->dc, &info, DIB_RGB_COLORS, (void**)&s->bits, NULL, 0);
  if (!s->dc || !s->bitmap) return 0;
  SelectObject(s->dc, s->bitmap);
  memset(s->bits, 0, 8 * 8 * 4);
  return 1;
}
static lf_ptr32 SurfaceContext(Surface* s) { return (lf_ptr32)(uintptr_t)s->dc; }
static const uint8_t* SurfaceBits(Surface* s) {
  GdiFlush();
  return s->bits;
}
static void CloseSurface(Surface* s) {
  DeleteDC(s->dc);
  DeleteObject(s->bitmap);
}
#else
#include "pluginhost/helper/nativesurface.h"
/* The native helper's stand-in for a device context, in memory a 32-bit
 * address can reach (the host's buffer suite gives such memory). */
typedef struct Surface {
  const BufferProcs* procs;
  lf_ptr32 buffer;
  LfNativeSurface* surface;
} Surface;
static int OpenSurface(FilterRecord* r, Surface* s) {
  s->procs = (const BufferProcs*)PTR(r->bufferProcs);
  if (((LfAllocateBufferProc)PTR(s->procs->allocateProc))(sizeof(LfNativeSurface) + 8 * 8 * 4, &s->buffer) != 0)
    return 0;
  uint8_t* p = (uint8_t*)((LfLockBufferProc)PTR(s->procs->lockProc))(s->buffer, 0);
  s->surface = (LfNativeSurface*)p;
  s->surface->width = s->surface->height = 8;
  s->surface->rowBytes = 8 * 4;
  s->surface->bits = (lf_ptr32)(uintptr_t)(p + sizeof(LfNativeSurface));
  memset(p + sizeof(LfNativeSurface), 0, 8 * 8 * 4);
  return 1;
}
static lf_ptr32 SurfaceContext(Surface* s) { return (lf_ptr32)(uintptr_t)s->surface; }
static const uint8_t* SurfaceBits(Surface* s) { return (const uint8_t*)PTR(s->surface->bits); }
static void CloseSurface(Surface* s) { ((LfFreeBufferProc)PTR(s->procs->freeProc))(s->buffer); }
#endif

ENTRY(Preview) {
  FilterRecord* r = Record(block);
  Trace(r, selector);
  *result = 0;
  if (selector == kFilterSelectorParameters) {
    const BufferProcs* bp = (const BufferProcs*)PTR(r->bufferProcs);
    lf_ptr32 pixelsBuffer = 0;
    Surface surface;
    if (((LfAllocateBufferProc)PTR(bp->allocateProc))(4 * 3 * 3, &pixelsBuffer) != 0 || !OpenSurface(r, &surface)) {
      *result = -30100;
      return;
    }
    uint8_t* pixels = (uint8_t*)((LfLockBufferProc)PTR(bp->lockProc))(pixelsBuffer, 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        pixels[y * 12 + x * 3 + 0] = (uint8_t)(40 + x);
        pixels[y * 12 + x * 3 + 1] = (uint8_t)(80 + y);
        pixels[y * 12 + x * 3 + 2] = 200;
      }
    PSPixelMap map;
    memset(&map, 0, sizeof map);
    map.version = 1;
    map.boundsTop = 10;
    map.boundsLeft = 20;
    map.boundsBottom = 13;
    map.boundsRight = 24;
    map.imageMode = 3;
    map.rowBytes = 12;
    map.colBytes = 3;
    map.planeBytes = 1;
    map.baseAddr = (lf_ptr32)(uintptr_t)pixels;
    const LfDisplayPixelsProc display = (LfDisplayPixelsProc)PTR(r->displayPixels);
    const LfRect32 outside = {9, 21, 13, 23};
    const LfRect32 inside = {11, 21, 13, 23};
    if (display(&map, &outside, 0, 0, SurfaceContext(&surface)) == 0 ||
        display(&map, &inside, 2, 3, SurfaceContext(&surface)) != 0) {
      *result = -30100;
    } else {
      const uint8_t* drawn = SurfaceBits(&surface) + (2 * 8 + 3) * 4;
      g_previewPixel = (uint32_t)drawn[0] | (uint32_t)drawn[1] << 8 | (uint32_t)drawn[2] << 16;
    }
    CloseSurface(&surface);
    ((LfFreeBufferProc)PTR(bp->freeProc))(pixelsBuffer);
  }
  if (selector == kFilterSelectorStart) AskWhole(r);
  if (selector == kFilterSelectorContinue) {
    const int w = r->outRect.right, h = r->outRect.bottom;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* o = (uint8_t*)PTR(r->outData) + y * r->outRowBytes + x * 3;
        o[0] = (uint8_t)(g_previewPixel >> 16);
        o[1] = (uint8_t)(g_previewPixel >> 8);
        o[2] = (uint8_t)g_previewPixel;
      }
    ClearRects(r);
  }
}

/* Asks the property suite for a property without testing the suite, as
 * modules in use do; "not available" makes it take its default (invert). */
ENTRY(Properties) {
  FilterRecord* r = Record(block);
  if (selector == kFilterSelectorParameters) {
    const PropertyProcs* pp = (const PropertyProcs*)PTR(r->propertyProcs);
    int32_t simple = 77;
    lf_ptr32 complex = 99;
    const int16_t got = ((LfGetPropertyProc)PTR(pp->getPropertyProc))(0x3842494Du, 0x68776E64u, 0, &simple, &complex);
    const int16_t set = ((LfSetPropertyProc)PTR(pp->setPropertyProc))(0x3842494Du, 0x68776E64u, 0, 1, 0);
    if (got != kErrPropertyUndefined || set != kErrPropertyUndefined || pp->count < 2) {
      Trace(r, selector);
      *result = -30100;
      return;
    }
  }
  WholeFilter(block, selector, result, 1);
}

#endif /* LF_TESTPLUGIN_FILTERS */

#ifdef LF_TESTPLUGIN_MISSING
/* Imports a routine from a library that is not installed. */
#ifdef _WIN32
__declspec(dllimport)
#endif
    int LfMissingRoutine(void);
ENTRY(Missing) {
  (void)block;
  (void)data;
  (void)selector;
  *result = (int16_t)LfMissingRoutine();
}
#endif /* LF_TESTPLUGIN_MISSING */

#ifdef LF_TESTPLUGIN_DIALOG
/* A window of the plug-in's own, as a dialog opens one: a real top-level
 * window under Windows, and in the native build the stand-in the native
 * helper watches (nativesurface.h). */
#ifdef _WIN32
static HWND g_window;

static int OpenWindow(FilterRecord* r) {
  WNDCLASSA wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "LfTestDialog";
  RegisterClassA(&wc);
  HWND parent = r->platformData ? (HWND)(uintptr_t)(*(uint32_t*)PTR(r->platformData)) : NULL;
  g_window = CreateWindowA("LfTestDialog", "Test filter", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100, parent,
                           NULL, wc.hInstance, NULL);
  return g_window != NULL;
}
/* Kept above other windows by the host. */
static int WindowInFront(void) { return (GetWindowLongA(g_window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }
/* Handles the window's messages for a while, as a dialog's loop does. */
static void Pump(int ms) {
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  Sleep((DWORD)ms);
}
static void CloseWindow_(void) {
  DestroyWindow(g_window);
  g_window = NULL;
}
#else
#include "pluginhost/helper/nativesurface.h"
static int OpenWindow(FilterRecord* r) {
  (void)r;
  LfNativeWindowsInFront = 0;
  LfNativeWindows = 1;
  return 1;
}
static int WindowInFront(void) { return LfNativeWindowsInFront != 0; }
static void Pump(int ms) { SleepMs(ms); }
static void CloseWindow_(void) { LfNativeWindows = 0; }
#endif

/* Opens the window and handles its messages until the host keeps it in
 * front of other windows (the editor's), for up to 10 s; then closes it.
 * 0 when it was kept in front, else an error code. */
static int16_t ShowUntilInFront(FilterRecord* r) {
  if (!OpenWindow(r)) return -30900;
  int inFront = 0;
  for (int i = 0; i < 500 && !inFront; ++i) {
    Pump(20);
    inFront = WindowInFront();
  }
  CloseWindow_();
  return inFront ? 0 : -30100;
}

/* A dialog in the parameters call. */
ENTRY(Dialog) {
  (void)data;
  if (selector == kFilterSelectorParameters) {
    Trace(Record(block), selector);
    *result = ShowUntilInFront(Record(block));
    return;
  }
  WholeFilter(block, selector, result, 1);
}

/* A dialog opened in the filter call itself, as some modules do, after the
 * parameters call returned. */
ENTRY(DialogInFilter) {
  (void)data;
  if (selector == kFilterSelectorContinue && (*result = ShowUntilInFront(Record(block))) != 0) {
    Trace(Record(block), selector);
    return;
  }
  WholeFilter(block, selector, result, 1);
}

/* A dialog opened in the filter call that stays open for 8 s, as a user
 * looks at it, whether the host keeps it in front or not. */
ENTRY(DialogForAWhile) {
  (void)data;
  if (selector == kFilterSelectorContinue) {
    static int shown;
    if (!shown) {
      shown = 1;
      if (!OpenWindow(Record(block))) {
        *result = -30900;
        return;
      }
      for (int i = 0; i < 400; ++i) Pump(20);
      CloseWindow_();
    }
  }
  WholeFilter(block, selector, result, 1);
}

#ifndef _WIN32
/* The same dialog, open until the host is asked to bring it to the front
 * again (the user clicked into the editor), up to 10 s; then it fails. */
ENTRY(DialogUntilRaised) {
  FilterRecord* r = Record(block);
  (void)data;
  if (selector == kFilterSelectorContinue) {
    const int32_t raises = LfNativeWindowRaises;
    OpenWindow(r);
    for (int i = 0; i < 500 && LfNativeWindowRaises == raises; ++i) Pump(20);
    CloseWindow_();
    if (LfNativeWindowRaises == raises) {
      Trace(r, selector);
      *result = -30100;
      return;
    }
  }
  WholeFilter(block, selector, result, 1);
}
#endif
#endif /* LF_TESTPLUGIN_DIALOG */
