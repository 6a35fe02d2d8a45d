#include "pluginhost/filterrun.h"

#include <cstring>

namespace lf {

bool AutoMaskWanted(const std::array<uint8_t, 28>& fici, bool haveMask) {
  // Entry 1 (filter case 2) is bytes 4..7: input, output, flags, flags.
  return haveMask && (fici[4 + 2] & 0x08) == 0;
}

void FillFilterRecord(FilterRecord& r, const TFilterRunSettings& s, const TFilterRecordAddresses& a) {
  std::memset(&r, 0, sizeof r);
  std::memset(&r, 0x33, 202);
  const int16_t w = int16_t(s.Width), h = int16_t(s.Height);
  r.abortProc = a.AbortProc;
  r.progressProc = a.ProgressProc;
  r.parameters = s.Parameters;
  r.imageSize = {h, w};
  r.planes = 3;
  r.filterRect = {0, 0, h, w};
  r.background[0] = uint16_t(RedComponent(s.BackColor) * 257);
  r.background[1] = uint16_t(GreenComponent(s.BackColor) * 257);
  r.background[2] = uint16_t(BlueComponent(s.BackColor) * 257);
  r.foreground[0] = uint16_t(RedComponent(s.ForeColor) * 257);
  r.foreground[1] = uint16_t(GreenComponent(s.ForeColor) * 257);
  r.foreground[2] = uint16_t(BlueComponent(s.ForeColor) * 257);
  r.maxSpace = s.MaxSpace;
  // The request fields (rectangles, planes, data) keep the 0x33 fill until
  // the plug-in sets them: a 0x3333 rectangle is empty.
  r.isFloating = 0;
  r.haveMask = s.HaveMask ? 1 : 0;
  r.autoMask = s.AutoMask ? 0xFFFF : 0;
  for (int i = 0; i < 4; ++i) {
    r.backColor[i] = uint8_t(s.BackColor >> (8 * i));  // as stored: B, G, R, A
    r.foreColor[i] = uint8_t(s.ForeColor >> (8 * i));
  }
  r.hostSig = 0x434E5458;  // "CNTX"
  r.hostProc = 0;
  r.imageMode = 3;  // RGB colour
  r.imageHRes = r.imageVRes = 0x00480000;
  r.wholeSize = {h, w};
  const int32_t monitor[10] = {0x0001CCCC, 0xA000, 0x5709, 0x47AE, 0x9851, 0x27AE, 0x11EB, 0x500D, 0x5439, 0x8000};
  std::memcpy(r.monitor, monitor, sizeof monitor);
  r.platformData = a.PlatformData;
  r.bufferProcs = a.BufferProcs;
  r.resourceProcs = 0;
  r.processEvent = 0;
  r.displayPixels = a.DisplayPixels;
  r.handleProcs = a.HandleProcs;
  r.supportsDummyChannels = 0;
  r.supportsAlternateLayouts = 0;
  r.filterCase = 2;
  r.dummyPlaneValue = -1;
  r.advanceState = a.AdvanceState;
  r.cannotUndo = 1;
  r.colorServices = a.ColorServices;
  r.inNonLayerPlanes = r.outNonLayerPlanes = r.absNonLayerPlanes = 3;
  // Modules in use call the property suite without testing the pointer; a
  // null suite would crash them. Its answer is "not available", which makes
  // them take their defaults.
  r.propertyProcs = a.PropertyProcs;
  r.inTileHeight = r.absTileHeight = r.outTileHeight = r.maskTileHeight = h;
  r.inTileWidth = r.absTileWidth = r.outTileWidth = r.maskTileWidth = w;
  r.errorString = a.ErrorString;
  r.depth = 8;
}

const char* PluginErrorMessage(int16_t code) {
  switch (code) {
    case -19:
      return "Driver can't respond to Read call";
    case -20:
      return "Driver can't respond to Write call";
    case -23:
      return "Requested read/write permission doesn't match driver's open permission, or Attempt to open RAM "
             "serial Driver failed";
    case -34:
      return "Disk full";
    case -36:
      return "I/O error";
    case -39:
      return "End of file; no additional data in the format";
    case -43:
      return "File not found; Folder not found; Edition container not found; Target not found";
    case -45:
      return "File is locked";
    case -46:
      return "Volume is locked through software";
    case -50:
      return "Error in user parameter list";
    case -108:
      return "Ran out of memory [not enough room in heap zone]";
    case -109:
      return "GetHandleSize fails on baseText or substitutionText; NIL master pointer [handle was NIL in "
             "HandleZone or other]";
    case -111:
      return "Attempted to operate on a free block; GetHandleSize failson baseText or substitutionText "
             "[WhichZone failed (applied to free block)]";
    case -30900:
      return "The plug-in requires services not provided by this host.";
    case -30901:
      return "A requested property could not be found.";
    case -30100:
      return "The plug-in received an erroneous parameter block.";
    case -30101:
      return "The plug-in does not support the current color mode.";
    default:
      return "Unknown plug-in error.";
  }
}

std::optional<std::string> CheckRunSize(int32_t width, int32_t height, int32_t originalWidth, int32_t originalHeight,
                                        bool haveMask) {
  if (width < 0 || height < 0 || width > 32767 || height > 32767 || originalWidth < 0 || originalHeight < 0 ||
      originalWidth > 32767 || originalHeight > 32767)
    return std::string("Range check error");
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  const uint64_t original = uint64_t(originalWidth) * uint64_t(originalHeight);
  // The shared original and output area (4 bytes a pixel each), the mask
  // and its block, and a whole-picture input block of up to four planes.
  const uint64_t need = original * 12 + (haveMask ? pixels * 2 : 0);
  if (need > kHelperImageBudget)
    return std::string("The picture is too large for the filter plug-in host (") + std::to_string(width) + " x " +
           std::to_string(height) + " pixels); make it smaller and try again.";
  return std::nullopt;
}

}  // namespace lf
