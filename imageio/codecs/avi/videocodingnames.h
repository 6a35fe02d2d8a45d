#pragma once
// The names people know video codings by, for the reasons a load gives
// ("holds video coded as Indeo 5"): FFmpeg's names are its decoders'
// ("indeo5", "wmv3", "vp6f"). A coding missing here is named as FFmpeg
// names it, or by the tag the file gives it when FFmpeg knows none.

#include <string>
#include <string_view>

struct TVideoCodingName {
  std::string_view coding;  // FFmpeg's name
  std::string_view known;   // as people know it
};

inline constexpr TVideoCodingName kVideoCodingNames[] = {
    // The codings read.
    {"mjpeg", "Motion JPEG"},
    {"rawvideo", "uncompressed"},
    {"msrle", "MS RLE"},
    {"msvideo1", "MS Video 1"},
    {"cinepak", "Cinepak"},
    {"zmbv", "ZMBV"},
    {"huffyuv", "Huffyuv"},
    {"ffvhuff", "FFmpeg Huffyuv"},
    {"ffv1", "FFV1"},
    {"dvvideo", "DV"},
    {"mpeg4", "MPEG-4 part 2"},
    {"msmpeg4v2", "MS MPEG-4 v2"},
    {"msmpeg4v3", "DivX 3"},
    {"h263", "H.263"},
    {"h263p", "H.263+"},
    {"flv1", "Sorenson Spark"},
    {"wmv1", "Windows Media 7"},
    {"wmv2", "Windows Media 8"},
    {"mpeg1video", "MPEG-1"},
    {"mpeg2video", "MPEG-2"},
    {"h264", "H.264"},
    {"hevc", "HEVC"},
    {"vp8", "VP8"},
    {"vp9", "VP9"},
    {"indeo2", "Indeo 2"},
    {"indeo3", "Indeo 3"},
    {"indeo4", "Indeo 4"},
    {"indeo5", "Indeo 5"},
    {"jpeg2000", "JPEG 2000"},
    // Codings refused that users meet.
    {"wmv3", "Windows Media 9"},
    {"wmv3image", "Windows Media 9 Image"},
    {"vc1", "VC-1"},
    {"vp3", "VP3"},
    {"vp5", "VP5"},
    {"vp6", "VP6"},
    {"vp6f", "VP6"},
    {"vp6a", "VP6"},
    {"vp7", "VP7"},
    {"theora", "Theora"},
    {"av1", "AV1"},
    {"msmpeg4v1", "MS MPEG-4 v1"},
    {"h261", "H.261"},
    {"svq1", "Sorenson Video"},
    {"svq3", "Sorenson Video 3"},
    {"rv10", "RealVideo 1"},
    {"rv20", "RealVideo 2"},
    {"rv30", "RealVideo 3"},
    {"rv40", "RealVideo 4"},
    {"qtrle", "QuickTime Animation"},
    {"rpza", "QuickTime Video"},
    {"smc", "QuickTime Graphics"},
    {"prores", "ProRes"},
    {"dnxhd", "DNxHD"},
    {"tscc", "TechSmith Screen Capture"},
    {"tscc2", "TechSmith Screen Capture 2"},
    {"aasc", "Autodesk Animator"},
    {"png", "PNG"},
    {"gif", "GIF"},
    {"flashsv", "Flash Screen Video"},
    {"flashsv2", "Flash Screen Video 2"},
    {"snow", "Snow"},
    {"dirac", "Dirac"},
    {"utvideo", "Ut Video"},
    {"lagarith", "Lagarith"},
    {"magicyuv", "MagicYUV"},
    {"vvc", "H.266"},
};

// The name people know `coding` (FFmpeg's name of it, or a tag) by.
inline std::string KnownVideoCodingName(std::string_view coding) {
  for (const TVideoCodingName& n : kVideoCodingNames)
    if (n.coding == coding) return std::string(n.known);
  return std::string(coding);
}
