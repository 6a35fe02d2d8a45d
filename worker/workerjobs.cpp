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
    {proto::kReadToEnd, RunReadToEndJob},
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

namespace {

// What PrepareMetafileJobs is given: Qt keeps the count's address.
int* keptArgc = nullptr;
char** keptArgv = nullptr;
uint32_t ready = 0;

}  // namespace

uint32_t PrepareJobFamilies(uint32_t families) {
  if ((families & proto::kVideoFamily) && !(ready & proto::kVideoFamily)) {
    PrepareVideoJobs();
    ready |= proto::kVideoFamily;
  }
  if ((families & proto::kMetafileFamily) && !(ready & proto::kMetafileFamily)) {
    PrepareMetafileJobs(*keptArgc, keptArgv);
    ready |= proto::kMetafileFamily;
  }
  return ready;
}

uint32_t PrepareWorkerJobs(int& argc, char** argv, TWantedJob wanted) {
  keptArgc = &argc;
  keptArgv = argv;
  // In short steps, the quickest first, so that a call that comes as the
  // worker starts (an open at once after the editor's start) waits for
  // little more than its own family: the video readers take a
  // millisecond, each decoder's tables two or three, Qt and its fonts
  // thirty.
  const auto waiting = [&] {
    const uint32_t job = wanted();
    if (job) PrepareJobFamilies(proto::FamilyOf(job));
    return job != 0;
  };
  if (waiting()) return ready;
  PrepareJobFamilies(proto::kVideoFamily);
  for (size_t coding = 0;; ++coding) {
    if (waiting()) return ready;
    if (!WarmVideoDecoder(coding)) break;
  }
  PrepareJobFamilies(proto::kAllFamilies);
  // The decoders opened once more, their tables built already: what they
  // take for a picture and give back is left free at the heap's top, its
  // pages present, for the first file's decoder. Qt's start takes the
  // pages the first openings gave back, and the first 720p frame then took
  // a sixth longer, faulting in new ones.
  for (size_t coding = 0; WarmVideoDecoder(coding); ++coding) {
  }
  return ready;
}

void ResetWorkerJobs() {
  ResetMetafileJobs();
  ResetVideoJobs();
}
