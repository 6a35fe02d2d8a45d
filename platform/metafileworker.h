#pragma once
// The metafile player the editor installs (MetafileDrawer, platform/
// metafile.h): the records are drawn by the Qt player in the worker
// (platform/limitedworker.h, worker/metafilejob.cpp), held to the load's
// limits, so that a metafile whose drawing the painter cannot bound costs
// no more than them and the editor never goes down with it.
//
// One worker draws all the bands of a picture: the records go to it once,
// in a memory file, and it draws each band into the memory file the
// caller made for the band (control.BandFd), which it maps too, or else
// into one of the player's own whose pixels are copied to the caller's.
// The processor limit (what the load has left) spans the bands, whose time
// the control tells back: past it the worker is ended, the bands drawn and
// what the one under way holds stay, and the rest stays empty (control.End
// says so). Cancel ends the worker at once.

#include <cstdint>

#include "platform/metafile.h"
#include "platform/wiremessage.h"

// Sets MetafileDrawer to DrawMetafileInWorker (the program starts its
// first worker when it is ready for it: app/workerstart.h).
void InstallWorkerMetafilePlayer();

// A TMetafileDrawFunction that draws in the worker, within the control's
// MemoryLimit and ProcessorSeconds.
bool DrawMetafileInWorker(const TMetafile& metafile, int32_t top, int32_t rows, uint8_t* pixels, int64_t stride,
                          TMetafileDrawControl& control);

// The request of the job kMetafileOpen: the metafile, whose records come
// in the memory file of the first descriptor (RecordBytes long), and the
// band the worker draws into, the memory file of the second (BandBytes
// long). Answered with nothing.
struct TMetafileOpenRequest {
  uint64_t RecordBytes = 0;
  uint8_t Enhanced = 0;
  uint8_t Damaged = 0;
  int32_t Width = 0, Height = 0;
  double FrameLeft = 0, FrameTop = 0, FrameWidth = 0, FrameHeight = 0;
  double DevicePixelsPerMmX = 0, DevicePixelsPerMmY = 0;
  uint64_t BandBytes = 0;
};
void Encode(lf::wire::Writer& w, const TMetafileOpenRequest& r);
bool Decode(lf::wire::Reader& rd, TMetafileOpenRequest& r);
// The request that hands `metafile` over, to be drawn into a band of
// `bandBytes`.
TMetafileOpenRequest MetafileOpenRequest(const TMetafile& metafile, uint64_t bandBytes);

// The request of the job kMetafileDraw: the rows [Top, Top + Rows) of the
// picture, drawn at the band's start (which the editor cleared), Stride
// bytes a row. Answered with what the player left out: u8 fault
// (TMetafileFault), string text.
struct TMetafileDrawRequest {
  int32_t Top = 0, Rows = 0;
  int64_t Stride = 0;
};
void Encode(lf::wire::Writer& w, const TMetafileDrawRequest& r);
bool Decode(lf::wire::Reader& rd, TMetafileDrawRequest& r);
