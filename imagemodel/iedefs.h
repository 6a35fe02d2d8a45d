#pragma once
// Shared definitions of the image model: pixel formats, storage locations,
// the 24-bit colour record and the process-wide settings every buffer reads.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Pixel formats; the values are stored in files and undo records.
enum TIEPixelFormat : uint8_t {
  ieNoFormat = 0,
  ie1g = 1,       // 1 bit, most significant bit leftmost, 1 = white
  ie8p = 2,       // index into the palette
  ie8g = 3,       // gray 0..255; the format of every alpha channel
  ieGray16 = 4,   // gray 0..65535, little-endian word
  ie24RGB = 5,    // bytes blue, green, red
  ie32f = 6,      // gray as float, 0.0 black .. 1.0 white
  ieCMYK = 7,     // bytes C, M, Y, K, inverted (255 = no ink)
  ieRGB48 = 8,    // little-endian words red, green, blue
  ieCIELab = 9,   // bytes L, a (signed), b (signed)
  ieRGBA32 = 10,  // bytes blue, green, red, alpha
};
constexpr int kPixelFormatCount = 11;

// Bits per pixel and channels, indexed by TIEPixelFormat.
constexpr std::array<int32_t, kPixelFormatCount> kPixelFormatBits = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr std::array<int32_t, kPixelFormatCount> kPixelFormatChannels = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

inline int32_t PixelFormatBits(TIEPixelFormat pf) {
  return static_cast<unsigned>(pf) < kPixelFormatCount ? kPixelFormatBits[pf] : 0;
}
inline int32_t PixelFormatChannels(TIEPixelFormat pf) {
  return static_cast<unsigned>(pf) < kPixelFormatCount ? kPixelFormatChannels[pf] : 0;
}

// Where the pixels of a buffer live.
enum TIELocation : uint8_t { ieInMemory = 0, ieInTempFile = 1, ieTBitmap = 2 };

// How rows of a temporary-file buffer are mapped: a set of ieaRead/ieaWrite.
using TIEAccess = uint8_t;
constexpr TIEAccess ieaRead = 1;
constexpr TIEAccess ieaWrite = 2;

// How pixel memory is obtained.
enum TIEAllocationKind : uint8_t { iakGetMem = 0, iakGlobalAlloc = 1, iakLargeAlloc = 2 };

// One 24-bit colour in memory order blue, green, red.
struct TRGB {
  uint8_t b = 0;
  uint8_t g = 0;
  uint8_t r = 0;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
static_assert(sizeof(TRGB) == 3, "TRGB is three bytes in rows and palettes");

// Integer point and rectangle (right and bottom exclusive unless a routine
// says otherwise).
struct TPoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// A colour of the window system: red in bits 0-7, green 8-15, blue 16-23;
// negative values name system colours.
using TColor = int32_t;

// The largest width or height a buffer accepts. Larger sizes come only
// from damaged or hostile files.
constexpr int32_t kMaxImageSide = 1000000;

// Process-wide settings of the image model. They are written at start-up
// (and by the app's settings) on the main thread; buffers read them when
// they are created.
inline int32_t MemoryThreshold = -1;  // -1: automatic (half of the available memory)
inline int32_t GrayWeightRed = 21;    // percentages of a colour's gray level
inline int32_t GrayWeightGreen = 71;
inline int32_t GrayWeightBlue = 8;
inline int32_t DefaultDpiX = 300;  // used when a file states no resolution
inline int32_t DefaultDpiY = 300;
inline int32_t ScreenDpiX = 96;  // the screen's resolution; the app sets it at start-up
inline int32_t ScreenDpiY = 96;
inline uint8_t WindowsVersion = 0;  // always 0 ("unknown") on this platform
inline uint8_t DialogBackgroundStyle = 0;
inline std::string TempDirectory;  // empty: the system's temporary folder

// The process-wide lock of the image model (taken by the thumbnail loader).
std::mutex& GlobalCriticalSection();
