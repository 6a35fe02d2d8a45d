#pragma once
// What a reader does with the colour profile a picture was read with when
// colour management is on: the picture's colours go through the transform
// from that profile to the display's, which is then let go, so that the
// profile counts as applied and no save embeds it again (ProfileToEmbed).

class TIEBitmap;
class TIOParamsVals;
struct TIOProgressRecord;

// Passes every row of a 24-bit colour picture through the transform from
// the parameters' input profile (blue, green, red in place), when colour
// management is on and there is a profile, then lets the transform go.
// Other pixel formats, and profiles the transform cannot take (a gray or
// CMYK one over RGB rows), are left as they are, the profile not applied.
// A load already aborted (damaged, or cancelled) is left as read, and a
// cancel stops the rows.
void ApplyInputProfile(TIEBitmap& bitmap, TIOParamsVals& params, const TIOProgressRecord& progress);

// Lets go of the input profile's transform where rows went through it as
// they were read (the profile then counts as applied).
void ReleaseInputTransform(TIOParamsVals& params);
