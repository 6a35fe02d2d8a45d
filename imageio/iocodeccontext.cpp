#include "imageio/iocodeccontext.h"

void CompleteLoadReason(TIEAbortReason& reason) {
  if (!reason.Text().empty()) return;
  const TIEAbortKind kind = reason.Kind();
  const char* text = nullptr;
  switch (kind) {
    case iearDamaged:
      text = "has data its format does not allow";
      break;
    case iearUnsupported:
      text = "uses a variant of its format";
      break;
    case iearTooLarge:
      // Every reader names the size and the limit a picture passes: one
      // refused without words is one the system had no memory for.
      text = kOutOfMemoryText;
      break;
    default:
      // A cut file, a cancel and a file error say all there is.
      return;
  }
  reason.Clear();
  reason.Set(kind, text);
}

std::string DescribeAbortReason(const TIEAbortReason& reason, bool saving) {
  const std::string text = reason.Text();
  const auto withText = [&](std::string clause) { return text.empty() ? clause : clause + " (" + text + ")"; };
  switch (reason.Kind()) {
    case iearCancelled:
      return saving ? "saving was cancelled" : "opening was cancelled";
    case iearTruncated:
      return withText("the file is incomplete");
    case iearTooLarge:
      return withText(saving ? "the picture is too large for the format" : "the picture is too large to open");
    case iearFileAccess:
      return withText(saving ? "the file cannot be written" : "the file cannot be read");
    case iearUnsupported:
      // Content of no format read here, or of one only written, says all
      // there is in its own words.
      if (!saving && (text == kNotAPictureFormatText || text.find("Lumaforge") != std::string::npos))
        return "it " + text;
      if (!text.empty()) return "it " + text + ", which Lumaforge does not " + (saving ? "write" : "read");
      return saving ? "the format cannot hold this picture"
                    : "it is in a variant of its format that Lumaforge does not read";
    case iearDamaged:
      if (!text.empty()) return "it is damaged (" + text + ")";
      break;
    case iearNone:
      break;
  }
  return saving ? "the file could not be written" : "it is damaged or not in a format Lumaforge reads";
}

std::string DescribePartReason(const TIEAbortReason& reason) {
  const std::string text = reason.Text();
  if (reason.Kind() == iearTooLarge && !text.empty()) return "it " + text;
  return DescribeAbortReason(reason, false);
}

std::string DescribePasteReason(const TIEAbortReason& reason, bool part) {
  const std::string text = reason.Text();
  const auto withText = [&](std::string clause) { return text.empty() ? clause : clause + " (" + text + ")"; };
  switch (reason.Kind()) {
    case iearCancelled:
      return "pasting was cancelled";
    case iearTruncated:
      return withText("the picture's data is incomplete");
    case iearTooLarge:
      if (part) return DescribePartReason(reason);
      return withText("the picture is too large to paste");
    case iearFileAccess:
      return withText("the clipboard's data cannot be read");
    default:
      return DescribeAbortReason(reason, false);
  }
}
