#pragma once
// A load that a command runs on the GUI thread and waits for (File > Open,
// Revert, a paste of a picture file). Reading a file can take seconds (a
// metafile drawn or a video frame decoded by the worker, a large picture):
// meanwhile the windows keep painting, and Escape, or the Cancel of a small
// box that shows once the load has taken a moment, stops it. The document
// is held as for a filter run (app/documenthold.h): no other command,
// close or edit reaches the editor until the load ends.
//
// Events are processed from the load's own progress calls: the readers
// report every row, and a load waiting on the worker asks its stop check
// every few milliseconds (platform/limitedworker.h).

#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QString>

#include "app/commands.h"
#include "app/documenthold.h"

class QProgressDialog;
class QWidget;
class TViruzIvIO;

enum class TLoadEnd { Loaded, Failed, Cancelled };

class TLoadWait {
 public:
  // `what` completes the box's "Reading ..." (a file's name).
  TLoadWait(QWidget* parent, const QString& what);
  ~TLoadWait();
  TLoadWait(const TLoadWait&) = delete;
  TLoadWait& operator=(const TLoadWait&) = delete;

  // Called as the load goes on: processes the events due; true once the
  // user asked the load to stop.
  bool Poll();
  bool Cancelled() const { return cancelled_; }

 private:
  QWidget* parent_;
  QString what_;
  THourglass hourglass_{true};
  TDocumentHold hold_;
  QElapsedTimer clock_;
  qint64 lastEvents_ = 0;
  std::unique_ptr<QProgressDialog> box_;
  bool cancelled_ = false;
};

// Runs a load or save of the IO component: false when it failed, whether
// through Aborting or by raising (a file that cannot be opened raises).
bool RunWithoutFailing(TViruzIvIO& io, const std::function<void()>& work);

// Runs `load`, a load of `io` on this thread, under a TLoadWait: its
// progress handler (the gauge) still hears every report. Failed when the
// load failed through Aborting or raised; Cancelled when the user stopped
// it, whatever the load said.
TLoadEnd RunLoad(TViruzIvIO& io, QWidget* parent, const QString& what, const std::function<void()>& load);

// Runs `work` under a TLoadWait that `hook`, the wait hook of a load the
// caller holds no component of (ClipboardReadWait), asks for the time of
// the run: true when the user stopped it.
bool RunWaiting(std::function<bool()>& hook, QWidget* parent, const QString& what, const std::function<void()>& work);
