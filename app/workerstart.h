#pragma once
// When the editor's first worker (platform/limitedworker.h) starts: once
// its main window has painted. The worker's start (the template's clone,
// then the readying of Qt, its fonts and the video readers: about 60 ms of
// processor time) would otherwise run while the window is being made and
// take the processors it is made on, which on two of them made the window
// show a tenth later. A load asked before that waits for a worker started
// for it, which readies only what that load needs.

class QWidget;
namespace lf {
class TWorkerPool;
}

// Starts the first worker of `pool` (the program's, WorkerPool()) apart
// once `window` has painted.
void StartWorkerAfterFirstPaint(QWidget& window);
void StartWorkerAfterFirstPaint(QWidget& window, lf::TWorkerPool& pool);
