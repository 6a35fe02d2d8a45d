#pragma once
// The jobs the worker runs for the editor (platform/workerprotocol.h), one
// file a family: the table in workerjobs.cpp names each job's function,
// and each family's start and reset.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uniquefd.h"
#include "platform/wiremessage.h"

// One request and its answer.
struct TWorkerCall {
  lf::wire::Reader& Request;
  // The descriptors that came with it.
  std::vector<lf::TUniqueFd>& Fds;
  lf::wire::Writer& Answer;
  // Why the request was refused.
  std::string Why;
  // Handed back with the answer (they stay the job's).
  std::vector<int> AnswerFds = {};
};

// Runs a job: false (with Why) for a request it cannot take. A failed
// allocation throws std::bad_alloc, which the worker reports.
using TWorkerJobFunction = bool (*)(TWorkerCall& call);

// The job of a request type; null for none.
TWorkerJobFunction FindWorkerJob(uint32_t type);
// A call that waits for the worker before it is ready: the job it asks
// for, or 0 for none yet.
using TWantedJob = uint32_t (*)();
// Readies the families of jobs before the worker says it is ready (the
// metafile jobs start Qt, which reads argc and argv, kept for a later
// start): all of them, one step after another, until `wanted` names a job
// that waits; then only what that job needs, the rest left to
// PrepareJobFamilies. Returns the families ready
// (workerproto::Family).
uint32_t PrepareWorkerJobs(int& argc, char** argv, TWantedJob wanted);
// Readies `families` not ready yet; returns all those ready.
uint32_t PrepareJobFamilies(uint32_t families);
// Forgets what the jobs of the last session kept.
void ResetWorkerJobs();

// worker/videojob.cpp: a video file's frames, the file held open for the
// session; ResetVideoJobs closes it, PrepareVideoJobs readies the readers
// and WarmVideoDecoder (for speed alone) the tables of one of the
// commonest decoders (false past the last).
bool RunVideoOpenJob(TWorkerCall& call);
bool RunVideoFrameJob(TWorkerCall& call);
void PrepareVideoJobs();
bool WarmVideoDecoder(size_t index);
void ResetVideoJobs();

// worker/testjobs.cpp: the jobs that show the limits at work.
bool RunEchoJob(TWorkerCall& call);
bool RunSpinJob(TWorkerCall& call);
bool RunAllocateJob(TWorkerCall& call);
bool RunRaiseSignalJob(TWorkerCall& call);
bool RunStallJob(TWorkerCall& call);
bool RunMapAndReadJob(TWorkerCall& call);
bool RunThreadsJob(TWorkerCall& call);
bool RunThreadOutOfMemoryJob(TWorkerCall& call);
bool RunReadToEndJob(TWorkerCall& call);

// worker/metafilejob.cpp: metafiles drawn by the Qt player.
void PrepareMetafileJobs(int& argc, char** argv);
void ResetMetafileJobs();
bool RunMetafileOpenJob(TWorkerCall& call);
bool RunMetafileDrawJob(TWorkerCall& call);
