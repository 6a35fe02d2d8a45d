#pragma once
// TIEICC: one ICC colour profile (the raw bytes embedded in a file, or the
// built-in sRGB profile), opened through Little CMS 2, with its "desc" and
// "cprt" texts and a cached transform from this profile to a destination
// profile, reused while the destination and the row layouts stay the same.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream.h"

// Row layout codes of TIEICC::TransformRow (the same codes name source and
// destination; only iccBGR8 is ever written back).
enum TIEICCLayout : uint8_t {
  iccRGB8 = 0,        // 3 bytes red, green, blue
  iccBGR8 = 1,        // 3 bytes blue, green, red (ie24RGB)
  iccCMYKInv8 = 2,    // 4 bytes C, M, Y, K, inverted: 255 = no ink (ieCMYK)
  iccCMYK8Skip2 = 3,  // 6 bytes: C, M, Y, K (255 = full ink) and two skipped bytes
  iccLab8 = 4,        // 3 bytes L (0..255 = 0..100), a and b signed (ieCIELab)
  iccGray8 = 5,       // 1 byte gray
  iccRGB16 = 6,       // three 16-bit words red, green, blue, little-endian
  iccRGB16BE = 7,     // three 16-bit words, big-endian
  iccAny3x8 = 8,      // 3 bytes of the profile's own three-channel space
};

// Profiles larger than this are refused without keeping their bytes: the
// largest embedded profile a JPEG can carry is below 16.7 MB.
constexpr int64_t kMaxICCProfileSize = 64 << 20;

// True when the colour-management library can be used (it is linked in).
bool LoadColorManagement();

class TIEICC {
 public:
  TIEICC() = default;
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Closes the profile and drops the raw bytes; Applied := false.
  void Clear();
  // Keeps a copy of the bytes and opens them as a profile. False when the
  // bytes were refused (too large, no buffer) or the library cannot open
  // them; in the latter case the bytes are kept (so that a writer can store
  // them again) and the texts are read from them.
  bool LoadFromBuffer(const void* buffer, int64_t size);
  // A copy of source's profile (its raw bytes, or the built-in sRGB
  // profile); handles and transforms are not shared.
  void Assign(const TIEICC& source);
  // rawOnly: the raw bytes; otherwise a 4-byte little-endian size first.
  void SaveToStream(TStream& stream, bool rawOnly) const;
  // Opens ProfileData (when the library accepts it) and reads the texts.
  void OpenProfile();
  // Frees the transform and closes the profile.
  void CloseProfile();
  bool IsValid() const { return ProfileHandle != nullptr; }
  bool HasTransform() const { return TransformHandle != nullptr; }
  // Deletes the transform; Applied := true when there was one.
  void FreeTransform();
  // Clears the object and opens the built-in sRGB profile; returns the
  // profile handle (no raw bytes are held and no texts read).
  void* LoadSRGB();
  // Reads CprtText and DescText from the raw bytes' tag table.
  void ReadProfileTexts();

  // Converts `count` pixels from this profile to dest's profile. The
  // transform is made on first use and reused while dest's profile, the two
  // layouts and the two keys stay the same. Only iccBGR8 is written to
  // `destination`; other destination layouts convert nothing visible. True
  // when a transform exists. `source` and `destination` may be the same row.
  bool TransformRow(TIEICC& dest, uint8_t sourceLayout, uint8_t destLayout, int32_t key1, int32_t key2,
                    const void* source, void* destination, int32_t count);

  // A number that names the profile this object has open (0 when none);
  // never reused within the process.
  uint64_t ProfileId() const { return profileId_; }

  std::vector<uint8_t> ProfileData;
  int32_t ProfileSize = 0;
  void* ProfileHandle = nullptr;  // cmsHPROFILE
  bool Applied = false;
  int32_t TransformSourceLayout = 0;
  int32_t TransformDestLayout = 0;
  int32_t TransformKey1 = 0;
  int32_t TransformKey2 = 0;
  uint64_t TransformDestProfile = 0;  // ProfileId of the destination
  void* TransformHandle = nullptr;    // cmsHTRANSFORM
  std::string CprtText;
  std::string DescText;

 private:
  void SetProfileHandle(void* handle);
  bool isSRGB_ = false;
  uint64_t profileId_ = 0;
};
