// AVI files: recognised by content ("RIFF" ... "AVI "), but not a picture
// format of the registry. The IO component reads their frames by name
// (OpenAVIFile, LoadAVIFrame) through the video reader, which takes the
// file from its name rather than from a stream at some position.

#include "imageio/codecs/codec.h"
#include "imageio/formatprobes.h"

extern const TIECodec kAviCodec{
    .FileType = ioAVI,
    .Probes = {{{160, &IsAviStream}}},
    .RecognitionOnly = true,
};
