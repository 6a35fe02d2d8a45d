/* The parameter block and callback suites of the filter plug-in interface,
 * byte for byte as a 32-bit plug-in sees them (little-endian, 4-byte
 * packing). Every address is a 32-bit field (`lf_ptr32`): the helper that
 * runs the plug-ins lives in a 32-bit address space (or, for the native test
 * build, keeps everything the plug-in sees below 4 GB).
 *
 * Plain C so that the test plug-ins share it; the C++ side checks the
 * offsets with static_assert. */
#ifndef LF_PLUGINHOST_FILTERRECORD_H
#define LF_PLUGINHOST_FILTERRECORD_H

#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
/* On 32-bit x86 Windows the caller must take the arguments off the stack, so both sides of every
   callback have to agree on this convention; elsewhere the platform's default serves and the macro
   is empty. */
#define LF_CDECL __cdecl
#else
#define LF_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Holding the address as a number keeps the layouts the same in a 64-bit build, where a real
   pointer member would take 8 bytes and shift the fields behind it. */
typedef uint32_t lf_ptr32;

#pragma pack(push, 4)

/* Right and bottom are exclusive: the host describes a picture 640 wide and 480 high as {0, 0,
   480, 640}. */
typedef struct LfRect16 {
  int16_t top, left, bottom, right;
} LfRect16;

/* The 32-bit rectangle of the display-pixels routine. */
typedef struct LfRect32 {
  int32_t top, left, bottom, right;
} LfRect32;

/* The vertical value comes first, so a size is initialised as {height, width}; swapping the two
   transposes the picture for the plug-in. */
typedef struct LfPoint16 {
  int16_t v, h;
} LfPoint16;

/* Selectors of the entry routine. */
enum {
  /* This selector alone is called with an AboutRecord; the others get the FilterRecord. */
  kFilterSelectorAbout = 0,
  /* Skipped when the last filter is repeated: the saved parameters and data are restored instead,
     and the run begins at prepare. */
  kFilterSelectorParameters = 1,
  kFilterSelectorPrepare = 2,
  kFilterSelectorStart = 3,
  /* Repeated while inRect, outRect or maskRect is not empty, with a block exchange before each
     call. A plug-in ends the loop by leaving all three empty. */
  kFilterSelectorContinue = 4,
  /* Also called after a cancel, so that the plug-in can clean up, but not after a call that ended
     in a plug-in or host error. */
  kFilterSelectorFinish = 5
};

/* Result codes the host itself gives. */
enum {
  /* Ends the run silently, as does any positive result; the other negative codes are reported as
     plug-in errors. */
  kErrUserCanceled = -128,
  kErrMemFull = -108,
  kErrNilHandle = -109,
  kErrParam = -50,
  kErrPropertyUndefined = -30901
};

/* The host fills the record once per run, then the plug-in writes its requests (rectangles,
   planes, rates) into it, and each exchange reads them and writes back data addresses and steps.
   Fields the host leaves alone read as 0x33 bytes up to offset 201 and as zero from there on. */
typedef struct FilterRecord {
  int32_t serialNumber;             /* 0 */
  lf_ptr32 abortProc;               /* 4: Boolean (void) */
  lf_ptr32 progressProc;            /* 8: void (int32 done, int32 total) */
  /* Zero at the start of a fresh run. When the run ends, the contents of a handle from this host's
     suites are saved and the handle is released, so its number means nothing in the next run. */
  lf_ptr32 parameters;              /* 12: handle */
  LfPoint16 imageSize;              /* 16 */
  int16_t planes;                   /* 20 */
  LfRect16 filterRect;              /* 22 */
  /* Red, green, blue, each widened from 8 bits by 257 so that the full range is reached: 0x80
     becomes 0x8080 and 255 becomes 65535. */
  uint16_t background[3];           /* 30 */
  uint16_t foreground[3];           /* 36 */
  uint8_t gap42[2];                 /* 42 */
  /* Physical memory capped at 1 GB, or 256 MB when the amount is unknown. */
  int32_t maxSpace;                 /* 44 */
  int32_t bufferSpace;              /* 48 */
  /* Before the plug-in sets it, top and bottom both hold 0x3333 (13107), so the height is 0 and
     the exchange skips it. */
  LfRect16 inRect;                  /* 52 */
  int16_t inLoPlane;                /* 60 */
  int16_t inHiPlane;                /* 62 */
  LfRect16 outRect;                 /* 64 */
  int16_t outLoPlane;               /* 72 */
  int16_t outHiPlane;               /* 74 */
  lf_ptr32 inData;                  /* 76 */
  int32_t inRowBytes;               /* 80 */
  /* What the plug-in writes here reaches the picture later: at the next exchange with a non-empty
     outRect, or after the last continue call. The old block is stored before the new one is handed
     out. */
  lf_ptr32 outData;                 /* 84 */
  /* May be larger than the requested width needs, because a block can lie inside a larger cached
     one; rows must be stepped by this value. */
  int32_t outRowBytes;              /* 88 */
  uint8_t isFloating;               /* 92 */
  /* Read again at each exchange: a mask block is delivered only if this is still nonzero and the
     run really has a mask. */
  uint8_t haveMask;                 /* 93 */
  uint16_t autoMask;                /* 94: a Boolean and the byte after it */
  LfRect16 maskRect;                /* 96 */
  lf_ptr32 maskData;                /* 104 */
  int32_t maskRowBytes;             /* 108 */
  /* Blue, green, red, alpha, unlike the 16-bit colours above: 0xFF102030 is stored as 30 20 10 FF. */
  uint8_t backColor[4];             /* 112 */
  uint8_t foreColor[4];             /* 116 */
  uint32_t hostSig;                 /* 120 */
  lf_ptr32 hostProc;                /* 124 */
  int16_t imageMode;                /* 128 */
  uint16_t gap130;                  /* 130 */
  /* The host gives 0x00480000, which is 72.0, for both directions. */
  int32_t imageHRes;                /* 132: 16.16 fixed */
  int32_t imageVRes;                /* 136 */
  LfPoint16 floatCoord;             /* 140 */
  LfPoint16 wholeSize;              /* 144 */
  /* These are 16.16 fixed too: the gamma 0x0001CCCC is about 1.8, and 0xA000 is 0.625. */
  int32_t monitor[10];              /* 148: gamma, red x y, green x y, blue x y, white x y, ambient */
  /* Address of the variable that holds the parent window, not the window handle itself. */
  lf_ptr32 platformData;            /* 188 */
  lf_ptr32 bufferProcs;             /* 192 */
  lf_ptr32 resourceProcs;           /* 196 */
  /* The 0x33 fill ends halfway through this field, so the host must clear it explicitly; otherwise
     it would read 0x3333 and look like a callback. */
  lf_ptr32 processEvent;            /* 200 */
  lf_ptr32 displayPixels;           /* 204 */
  lf_ptr32 handleProcs;             /* 208 */
  uint8_t supportsDummyChannels;    /* 212 */
  uint8_t supportsAlternateLayouts; /* 213 */
  int16_t wantsLayout;              /* 214 */
  int16_t filterCase;               /* 216 */
  /* Only the low byte is used for the blocks: the host's -1 gives dummy planes of 255. */
  int16_t dummyPlaneValue;          /* 218 */
  lf_ptr32 premiereHook;            /* 220 */
  /* Lets a plug-in exchange blocks in the middle of a call; that time is taken off the plug-in's
     measured time. */
  lf_ptr32 advanceState;            /* 224: int16 (void) */
  uint8_t supportsAbsolute;         /* 228 */
  uint8_t wantsAbsolute;            /* 229 */
  uint8_t gap230[6];                /* 230 */
  uint8_t cannotUndo;               /* 236 */
  uint8_t supportsPadding;          /* 237 */
  uint8_t gap238[10];               /* 238 */
  int32_t inputRate;                /* 248: 16.16 fixed */
  int32_t maskRate;                 /* 252 */
  lf_ptr32 colorServices;           /* 256: int16 (ColorServicesInfo*) */
  uint8_t gap260[8];                /* 260 */
  int16_t inNonLayerPlanes;         /* 268 */
  uint8_t gap270[8];                /* 270 */
  int16_t outNonLayerPlanes;        /* 278 */
  uint8_t gap280[8];                /* 280 */
  int16_t absNonLayerPlanes;        /* 288 */
  int16_t inPreDummyPlanes;         /* 290 */
  int16_t inPostDummyPlanes;        /* 292 */
  int16_t outPreDummyPlanes;        /* 294 */
  int16_t outPostDummyPlanes;       /* 296 */
  uint16_t gap298;                  /* 298 */
  int32_t inColumnBytes;            /* 300 */
  int32_t inPlaneBytes;             /* 304 */
  int32_t outColumnBytes;           /* 308 */
  int32_t outPlaneBytes;            /* 312 */
  lf_ptr32 imageServicesProcs;      /* 316 */
  lf_ptr32 propertyProcs;           /* 320 */
  /* The tile sizes are set to the whole picture, so it counts as a single tile. */
  int16_t inTileHeight;             /* 324 */
  int16_t inTileWidth;              /* 326 */
  uint8_t gap328[4];                /* 328 */
  int16_t absTileHeight;            /* 332 */
  int16_t absTileWidth;             /* 334 */
  uint8_t gap336[4];                /* 336 */
  int16_t outTileHeight;            /* 340 */
  int16_t outTileWidth;             /* 342 */
  uint8_t gap344[4];                /* 344 */
  int16_t maskTileHeight;           /* 348 */
  int16_t maskTileWidth;            /* 350 */
  uint8_t gap352[8];                /* 352 */
  /* The first byte is the length, so at most 255 characters follow. It is cleared before each run
     and read only when the plug-in fails. */
  lf_ptr32 errorString;             /* 360: a 256-byte counted string */
  uint8_t gap364[16];               /* 364 */
  int32_t depth;                    /* 380 */
  uint8_t gap384[68];               /* 384 .. 452 */
} FilterRecord;

typedef struct AboutRecord {
  lf_ptr32 platformData;
  uint8_t reserved[252];
} AboutRecord;

/* Buffer suite: allocate(int32 size, BufferID* out) -> int16; lock(id,
 * Boolean moveHigh) -> ptr; unlock(id); free(id); space() -> int32. */
typedef struct BufferProcs {
  int16_t version;
  /* Number of routines that follow, 5 here; it must change together with the table that the helper
     fills in by position. */
  int16_t count;
  lf_ptr32 allocateProc, lockProc, unlockProc, freeProc, spaceProc;
} BufferProcs;

/* Handle suite: new(int32 size) -> handle; dispose(h); getSize(h) -> int32;
 * setSize(h, int32 size) -> int16; lock(h, Boolean moveHigh) -> ptr;
 * unlock(h); recoverSpace(int32 size). */
typedef struct HandleProcs {
  int16_t version;
  int16_t count;
  lf_ptr32 newProc, disposeProc, getSizeProc, setSizeProc, lockProc, unlockProc, recoverSpaceProc;
} HandleProcs;

/* Property suite: get(uint32 signature, uint32 key, int32 index, int32*
 * simpleProperty, handle* complexProperty) -> int16; set(signature, key,
 * index, int32 simpleProperty, handle complexProperty) -> int16. */
typedef struct PropertyProcs {
  int16_t version;
  int16_t count;
  lf_ptr32 getPropertyProc, setPropertyProc;
} PropertyProcs;

/* The whole block goes to the editor, but only colorComponents is taken from the reply; if the
   editor quits instead, the components stay as they were. */
typedef struct ColorServicesInfo {
  int32_t infoSize;                 /* 0 */
  int16_t selector;                 /* 4: 0 asks the user to choose a colour */
  int16_t sourceSpace;              /* 6 */
  int16_t resultSpace;              /* 8 */
  uint8_t resultGamutInfoValid;     /* 10 */
  uint8_t resultInGamut;            /* 11 */
  lf_ptr32 reservedSourceSpaceInfo; /* 12 */
  lf_ptr32 reservedResultSpaceInfo; /* 16 */
  int16_t colorComponents[4];       /* 20 */
  lf_ptr32 reserved;                /* 28 */
  lf_ptr32 selectorParameter;       /* 32 */
} ColorServicesInfo;

/* A pixel lies at baseAddr + (row - boundsTop) * rowBytes + (column - boundsLeft) * colBytes. With
   bounds starting at row 10, column 20, steps of 300 and 3 bytes, the pixel at row 12, column 25
   is at offset 615. */
typedef struct PSPixelMap {
  int32_t version;                                          /* 0 */
  int32_t boundsTop, boundsLeft, boundsBottom, boundsRight; /* 4 */
  int32_t imageMode;                                        /* 20 */
  int32_t rowBytes;                                         /* 24 */
  /* Below 3 the host refuses the map, since it reads three colour bytes from each pixel. */
  int32_t colBytes;                                         /* 28 */
  int32_t planeBytes;                                       /* 32 */
  lf_ptr32 baseAddr;                                        /* 36 */
} PSPixelMap;

#pragma pack(pop)

/* Function types of the callbacks, for the plug-in side. */
typedef uint8_t(LF_CDECL* LfTestAbortProc)(void);
typedef void(LF_CDECL* LfProgressProc)(int32_t done, int32_t total);
typedef int16_t(LF_CDECL* LfAdvanceStateProc)(void);
typedef int16_t(LF_CDECL* LfColorServicesProc)(ColorServicesInfo* info);
typedef int16_t(LF_CDECL* LfDisplayPixelsProc)(const PSPixelMap* source, const LfRect32* srcRect, int32_t dstRow,
                                               int32_t dstCol, lf_ptr32 platformContext);
typedef int16_t(LF_CDECL* LfGetPropertyProc)(uint32_t signature, uint32_t key, int32_t index, int32_t* simpleProperty,
                                             lf_ptr32* complexProperty);
typedef int16_t(LF_CDECL* LfSetPropertyProc)(uint32_t signature, uint32_t key, int32_t index, int32_t simpleProperty,
                                             lf_ptr32 complexProperty);
/* A size of 0 gives kErrNilHandle, and on any failure *bufferID is left unwritten. */
typedef int16_t(LF_CDECL* LfAllocateBufferProc)(int32_t size, lf_ptr32* bufferID);
typedef void*(LF_CDECL* LfLockBufferProc)(lf_ptr32 bufferID, uint8_t moveHigh);
typedef void(LF_CDECL* LfUnlockBufferProc)(lf_ptr32 bufferID);
/* Works on a locked buffer as well: the host undoes remaining locks first, and ignores an id it
   did not give out. */
typedef void(LF_CDECL* LfFreeBufferProc)(lf_ptr32 bufferID);
typedef int32_t(LF_CDECL* LfBufferSpaceProc)(void);
typedef lf_ptr32(LF_CDECL* LfNewHandleProc)(int32_t size);
typedef void(LF_CDECL* LfDisposeHandleProc)(lf_ptr32 h);
/* Answers 0 for an unknown handle, which cannot be told from an empty one. */
typedef int32_t(LF_CDECL* LfGetHandleSizeProc)(lf_ptr32 h);
typedef int16_t(LF_CDECL* LfSetHandleSizeProc)(lf_ptr32 h, int32_t size);
typedef void*(LF_CDECL* LfLockHandleProc)(lf_ptr32 h, uint8_t moveHigh);
typedef void(LF_CDECL* LfUnlockHandleProc)(lf_ptr32 h);
typedef void(LF_CDECL* LfRecoverSpaceProc)(int32_t size);
/* The entry routine of a filter module. */
typedef void(LF_CDECL* LfPluginEntry)(int16_t selector, void* block, int32_t* data, int16_t* result);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
/* These checks stop the build when a field is added, resized or moved, since plug-ins read the
   record by fixed offsets and would otherwise fail only at run time. */
static_assert(sizeof(FilterRecord) == 452);
static_assert(offsetof(FilterRecord, imageSize) == 16 && offsetof(FilterRecord, filterRect) == 22);
static_assert(offsetof(FilterRecord, maxSpace) == 44 && offsetof(FilterRecord, inRect) == 52);
static_assert(offsetof(FilterRecord, inData) == 76 && offsetof(FilterRecord, outRowBytes) == 88);
static_assert(offsetof(FilterRecord, autoMask) == 94 && offsetof(FilterRecord, maskRowBytes) == 108);
static_assert(offsetof(FilterRecord, hostSig) == 120 && offsetof(FilterRecord, imageHRes) == 132);
static_assert(offsetof(FilterRecord, wholeSize) == 144 && offsetof(FilterRecord, platformData) == 188);
static_assert(offsetof(FilterRecord, handleProcs) == 208 && offsetof(FilterRecord, filterCase) == 216);
static_assert(offsetof(FilterRecord, advanceState) == 224 && offsetof(FilterRecord, cannotUndo) == 236);
static_assert(offsetof(FilterRecord, inputRate) == 248 && offsetof(FilterRecord, colorServices) == 256);
static_assert(offsetof(FilterRecord, inNonLayerPlanes) == 268 && offsetof(FilterRecord, outNonLayerPlanes) == 278);
static_assert(offsetof(FilterRecord, absNonLayerPlanes) == 288 && offsetof(FilterRecord, outPostDummyPlanes) == 296);
static_assert(offsetof(FilterRecord, inColumnBytes) == 300 && offsetof(FilterRecord, outPlaneBytes) == 312);
static_assert(offsetof(FilterRecord, propertyProcs) == 320 && sizeof(PropertyProcs) == 12);
static_assert(offsetof(FilterRecord, inTileHeight) == 324 && offsetof(FilterRecord, maskTileWidth) == 350);
static_assert(offsetof(FilterRecord, errorString) == 360 && offsetof(FilterRecord, depth) == 380);
/* The suite sizes follow from their counts: 4 bytes of header plus 5 addresses is 24, and plus 7
   addresses is 32. */
static_assert(sizeof(AboutRecord) == 256 && sizeof(BufferProcs) == 24 && sizeof(HandleProcs) == 32);
static_assert(sizeof(ColorServicesInfo) == 36 && offsetof(ColorServicesInfo, colorComponents) == 20);
static_assert(offsetof(PSPixelMap, rowBytes) == 24 && offsetof(PSPixelMap, baseAddr) == 36);
#endif

#endif /* LF_PLUGINHOST_FILTERRECORD_H */
