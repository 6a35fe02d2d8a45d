#pragma once
// The parts of a filter run that are plain data: filling the parameter
// block, the messages of the plug-in result codes, and the size check that a
// 32-bit helper needs before a run. Shared by the helper and the editor.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pluginhost/filterrecord.h"
#include "platform/bitmap32.h"

namespace lf {

// The addresses the record hands to the plug-in (32-bit values).
struct TFilterRecordAddresses {
  lf_ptr32 AbortProc = 0, ProgressProc = 0, AdvanceState = 0, ColorServices = 0, DisplayPixels = 0;
  lf_ptr32 BufferProcs = 0, HandleProcs = 0, PropertyProcs = 0, PlatformData = 0, ErrorString = 0;
};

struct TFilterRunSettings {
  int32_t Width = 0;
  int32_t Height = 0;
  bool HaveMask = false;
  bool AutoMask = false;
  TColor32 ForeColor = 0xFFFFFFFF;
  TColor32 BackColor = 0xFF000000;
  lf_ptr32 Parameters = 0;
  int32_t MaxSpace = 0;
};

// Whether the record's autoMask is set: a mask is given and the first flags
// byte of the plug-in's filter-case entry for case 2 has bit 3 clear.
bool AutoMaskWanted(const std::array<uint8_t, 28>& filterCaseInfo, bool haveMask);

// Clears the record, fills its first 202 bytes with 0x33 and sets the fields
// a host sets. The 16-bit background and foreground colours are the 8-bit
// channels of BackColor and ForeColor times 257.
void FillFilterRecord(FilterRecord& record, const TFilterRunSettings& settings, const TFilterRecordAddresses& a);

// The fixed message of a negative plug-in result code.
const char* PluginErrorMessage(int16_t code);

// The largest picture a run may take: the original, the mask and the input,
// output and mask blocks of the whole picture must fit the helper's 32-bit
// address space with room to spare. Answers the message of a refusal, or
// nullopt when the picture fits.
inline constexpr uint64_t kHelperImageBudget = 1536ull << 20;
std::optional<std::string> CheckRunSize(int32_t width, int32_t height, int32_t originalWidth, int32_t originalHeight,
                                        bool haveMask);

}  // namespace lf
