#include "imagemodel/ieicc.h"

#include <lcms2.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "imagemodel/iehelpers.h"

namespace {

// Starts at 1 because id 0 means no open profile; atomic, so objects opened on different threads
// still get distinct ids.
std::atomic<uint64_t> nextProfileId{1};

// Little CMS pixel formats of the row layouts; 0 for codes it has none for.
cmsUInt32Number LayoutFormat(uint8_t layout) {
  constexpr bool little = std::endian::native == std::endian::little;
  switch (layout) {
    case iccRGB8:
      return TYPE_RGB_8;
    case iccBGR8:
      return TYPE_BGR_8;
    case iccCMYKInv8:
      return TYPE_CMYK_8_REV;
    case iccCMYK8Skip2:
      return COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | EXTRA_SH(2);
    // Signed a and b are moved to the library's offset encoding first.
    case iccLab8:
      return TYPE_Lab_8;
    case iccGray8:
      return TYPE_GRAY_8;
    case iccRGB16:
      // TYPE_RGB_16 reads words in the machine's own order, so the _SE (swapped) form is chosen
      // whenever the row's order differs from it.
      return little ? TYPE_RGB_16 : TYPE_RGB_16_SE;
    case iccRGB16BE:
      return little ? TYPE_RGB_16_SE : TYPE_RGB_16;
    // Any three-channel space: the profile says which.
    case iccAny3x8:
      return CHANNELS_SH(3) | BYTES_SH(1);
    default:
      return 0;
  }
}

int32_t LayoutBytes(uint8_t layout) {
  // Indexed by the layout code, so the order must follow TIEICCLayout; entry 3 is 6 because the
  // two skipped bytes count towards the pixel's stride.
  static constexpr int32_t kBytes[9] = {3, 3, 4, 6, 3, 1, 6, 6, 3};
  return layout < 9 ? kBytes[layout] : 0;
}

uint32_t ReadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return Swap32(v);
}

// True when `format` can be used with `profile`: a profile that describes
// pixels (not a device link or named-colour profile, which no picture
// embeds) whose colour space has as many channels as the format. Little CMS
// checks the colour space of a format that names one, but a format of any
// three channels (iccAny3x8) over a gray profile would make it read a 1 x 3
// matrix as a 3 x 3 one.
bool FormatFits(cmsHPROFILE profile, cmsUInt32Number format) {
  switch (cmsGetDeviceClass(profile)) {
    case cmsSigInputClass:
    case cmsSigDisplayClass:
    case cmsSigOutputClass:
    case cmsSigColorSpaceClass:
    case cmsSigAbstractClass:
      break;
    default:
      return false;
  }
  // T_CHANNELS leaves out the extra bytes, so iccCMYK8Skip2 counts as 4 channels and fits a CMYK
  // profile despite its 6-byte pixels.
  const cmsInt32Number channels = cmsChannelsOf(cmsGetColorSpace(profile));
  return channels > 0 && cmsUInt32Number(channels) == T_CHANNELS(format);
}

}  // namespace

bool LoadColorManagement() { return true; }

TIEICC::~TIEICC() { Clear(); }

void TIEICC::Clear() {
  CloseProfile();
  ProfileData.clear();
  ProfileData.shrink_to_fit();
  ProfileSize = 0;
  // Must come after CloseProfile, which sets Applied to true when it frees an existing transform.
  Applied = false;
  isSRGB_ = false;
  CprtText.clear();
  DescText.clear();
}

// The old profile is dropped even when the new bytes are refused. The buffer must not point into
// this object's own ProfileData, which is released before the copy is made.
bool TIEICC::LoadFromBuffer(const void* buffer, int64_t size) {
  Clear();
  if (!buffer || size <= 0 || size > kMaxICCProfileSize) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  ProfileData.assign(bytes, bytes + size);
  ProfileSize = int32_t(size);
  OpenProfile();
  return IsValid();
}

void TIEICC::Assign(const TIEICC& source) {
  if (&source == this) return;
  // The built-in profile has no raw bytes to copy, so it is created anew; without this branch the
  // copy would end up empty.
  if (source.isSRGB_) {
    LoadSRGB();
    return;
  }
  Clear();
  if (source.ProfileData.empty()) return;
  ProfileData = source.ProfileData;
  ProfileSize = source.ProfileSize;
  OpenProfile();
}

void TIEICC::SaveToStream(TStream& stream, bool rawOnly) const {
  if (!rawOnly) {
    // Lowest byte first: a size of 560 (0x230) is written as 30 02 00 00. The built-in sRGB
    // profile has size 0, giving four zero bytes.
    const uint8_t size[4] = {uint8_t(ProfileSize), uint8_t(ProfileSize >> 8), uint8_t(ProfileSize >> 16),
                             uint8_t(ProfileSize >> 24)};
    stream.WriteBuffer(size, 4);
  }
  stream.WriteBuffer(ProfileData.data(), ProfileSize);
}

// Handle and id change together here. A new handle may reuse a closed one's address, but its new
// id keeps a cached transform from being taken for a match.
void TIEICC::SetProfileHandle(void* handle) {
  ProfileHandle = handle;
  profileId_ = handle ? nextProfileId.fetch_add(1) : 0;
}

void TIEICC::OpenProfile() {
  // A handle that is already open is kept, so replacing a profile needs CloseProfile first.
  if (LoadColorManagement() && !ProfileData.empty() && !ProfileHandle)
    SetProfileHandle(cmsOpenProfileFromMem(ProfileData.data(), cmsUInt32Number(ProfileData.size())));
  ReadProfileTexts();
}

void TIEICC::CloseProfile() {
  FreeTransform();
  if (ProfileHandle) cmsCloseProfile(static_cast<cmsHPROFILE>(ProfileHandle));
  SetProfileHandle(nullptr);
  TransformSourceLayout = TransformDestLayout = TransformKey1 = TransformKey2 = 0;
  TransformDestProfile = 0;
}

void TIEICC::FreeTransform() {
  if (TransformHandle) {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(TransformHandle));
    Applied = true;
  }
  TransformHandle = nullptr;
}

void* TIEICC::LoadSRGB() {
  Clear();
  if (!LoadColorManagement()) return nullptr;
  SetProfileHandle(cmsCreate_sRGBProfile());
  isSRGB_ = ProfileHandle != nullptr;
  return ProfileHandle;
}

void TIEICC::ReadProfileTexts() {
  CprtText.clear();
  DescText.clear();
  const int64_t size = int64_t(ProfileData.size());
  // The tag count follows the 128-byte header, so at least 132 bytes are needed to read it.
  if (size <= 128) return;
  const uint8_t* data = ProfileData.data();
  if (size < 132) return;
  const int32_t count = int32_t(ReadBE32(data + 128));
  // A count with its top bit set turns negative in the cast and is rejected here as well.
  if (count < 0 || count > 1000) return;

  // The text from `start` when a zero byte ends it within 1000 characters
  // and within the profile; false otherwise.
  auto textAt = [&](int64_t start, std::string& out) {
    if (start < 0 || start >= size) return false;
    const int64_t limit = std::min<int64_t>(start + 1000, size);
    const auto* end = static_cast<const uint8_t*>(std::memchr(data + start, 0, size_t(limit - start)));
    if (!end) return false;
    out.assign(reinterpret_cast<const char*>(data + start), size_t(end - (data + start)));
    return true;
  };

  for (int32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes: signature, offset, size. Entry 2 starts at 132 + 24 = 156 and needs a
    // profile of at least 168 bytes.
    const int64_t entry = 132 + int64_t(i) * 12;
    // A tag table that runs past the data ends the reading too.
    if (entry + 12 > size) return;
    const uint8_t* e = data + entry;
    const int32_t offset = int32_t(ReadBE32(e + 4));
    const int32_t tagSize = int32_t(ReadBE32(e + 8));
    // A bad entry ends the scan but keeps texts already found, whereas an oversized tag below is
    // merely skipped.
    if (offset < 0 || tagSize < 0 || offset > size || tagSize > size) return;
    if (tagSize >= 1000) continue;
    if (std::memcmp(e, "cprt", 4) == 0) {
      std::string text;
      // The text follows the 4-byte type signature and 4 reserved bytes; "desc" has a 4-byte
      // length as well, hence 12. With duplicate tags, the last readable one wins.
      if (textAt(int64_t(offset) + 8, text)) CprtText = std::move(text);
    } else if (std::memcmp(e, "desc", 4) == 0) {
      std::string text;
      if (textAt(int64_t(offset) + 12, text)) DescText = std::move(text);
    }
  }
}

bool TIEICC::TransformRow(TIEICC& dest, uint8_t sourceLayout, uint8_t destLayout, int32_t key1, int32_t key2,
                          const void* source, void* destination, int32_t count) {
  // The keys are never passed to the library; changing one only forces a rebuild. A failed
  // creation leaves no handle, so the next call tries again.
  const bool reuse = TransformHandle && TransformSourceLayout == sourceLayout && TransformDestLayout == destLayout &&
                     TransformKey1 == key1 && TransformKey2 == key2 && TransformDestProfile == dest.ProfileId();
  if (!reuse) {
    FreeTransform();
    const cmsUInt32Number inFormat = LayoutFormat(sourceLayout);
    const cmsUInt32Number outFormat = LayoutFormat(destLayout);
    if (ProfileHandle && dest.ProfileHandle && inFormat && outFormat &&
        FormatFits(static_cast<cmsHPROFILE>(ProfileHandle), inFormat) &&
        FormatFits(static_cast<cmsHPROFILE>(dest.ProfileHandle), outFormat)) {
      TransformHandle = cmsCreateTransform(static_cast<cmsHPROFILE>(ProfileHandle), inFormat,
                                           static_cast<cmsHPROFILE>(dest.ProfileHandle), outFormat, INTENT_PERCEPTUAL,
                                           cmsFLAGS_HIGHRESPRECALC);
    }
    TransformSourceLayout = sourceLayout;
    TransformDestLayout = destLayout;
    TransformKey1 = key1;
    TransformKey2 = key2;
    TransformDestProfile = dest.ProfileId();
  }
  if (!TransformHandle) return false;
  if (destLayout != iccBGR8 || count <= 0 || !source || !destination) return true;

  const size_t inBytes = size_t(LayoutBytes(sourceLayout)) * size_t(count);
  const size_t outBytes = size_t(3) * size_t(count);
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(destination);
  std::unique_ptr<uint8_t[]> scratch;
  // Tests two half-open byte ranges. Ten CMYK pixels converted in place read 40 bytes and write 30
  // from the same address, so they overlap.
  const bool overlap = in < out + outBytes && out < in + inBytes;
  // Lab rows are copied even without overlap, because the sign change below must not alter the
  // caller's source.
  if (overlap || sourceLayout == iccLab8) {
    scratch.reset(new uint8_t[inBytes]);
    std::memcpy(scratch.get(), in, inBytes);
    if (sourceLayout == iccLab8)
      for (size_t i = 0; i < inBytes; i += 3) {
        // Flipping the top bit maps -128 to 0, 0 to 128 and 127 to 255.
        scratch[i + 1] ^= 0x80;  // signed a, b -> offset by 128
        scratch[i + 2] ^= 0x80;
      }
    in = scratch.get();
  }
  cmsDoTransform(static_cast<cmsHTRANSFORM>(TransformHandle), in, out, cmsUInt32Number(count));
  return true;
}
