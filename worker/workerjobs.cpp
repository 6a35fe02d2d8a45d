#include "worker/workerjobs.h"

#include <iterator>

#include "platform/workerprotocol.h"

namespace {

namespace proto = lf::workerproto;

struct TJobEntry {
  uint32_t Type;
  TWorkerJobFunction Run;
};

constexpr TJobEntry kJobs[] = {
    {proto::kEcho, RunEchoJob},
    {proto::kSpin, RunSpinJob},
    {proto::kAllocate, RunAllocateJob},
    {proto::kRaiseSignal, RunRaiseSignalJob},
    {proto::kStall, RunStallJob},
    {proto::kMapAndRead, RunMapAndReadJob},
    {proto::kThreads, RunThreadsJob},
    {proto::kUncaughtOom, RunThreadOutOfMemoryJob},
    {proto::kMetafileOpen, RunMetafileOpenJob},
    {proto::kMetafileDraw, RunMetafileDrawJob},
    {proto::kVideoOpen, RunVideoOpenJob},
    {proto::kVideoFrame, RunVideoFrameJob},
};

}  // namespace

TWorkerJobFunction FindWorkerJob(uint32_t type) {
  for (const TJobEntry& job : kJobs)
    if (job.Type == type) return job.Run;
  return nullptr;
}

void PrepareWorkerJobs(int& argc, char** argv) {
  PrepareMetafileJobs(argc, argv);
  PrepareVideoJobs();
}

void ResetWorkerJobs() {
  ResetMetafileJobs();
  ResetVideoJobs();
}
