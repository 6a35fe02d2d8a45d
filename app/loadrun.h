#pragma once
// A load that a command runs on the GUI thread and waits for (File > Open,
// Revert, a paste of a picture file, the browser's OK on a picture still
// being read), and the other waits of the GUI thread that can take seconds
// (SANE looking for scanners). Reading a file can take seconds (a metafile
// drawn or a video frame decoded by the worker, a large picture):
// meanwhile the windows keep painting, and Escape, or the Cancel of a small
// box that shows once the wait has taken a moment, stops it. The document
// is held as for a filter run (app/documenthold.h): no other command,
// close or edit reaches the editor until the wait ends.
//
// Events are processed from the load's own progress calls: the readers
// report every row, and a load waiting on the worker asks its stop check
// every few milliseconds (platform/limitedworker.h). Other waits call Poll
// as they wait.
//
// The box is not modal: the window system gives it the keyboard only a
// moment after it is shown, and Qt drops a key sent to a window that a
// modal one blocks before any filter sees it, so an Escape pressed as the
// box appears would be lost. The hold lets the box's own input through.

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

// The box's text for the read of `what` (a file's name): "Reading what...".
QString ReadingLabel(const QString& what);

// The box of a wait of the GUI thread, not shown yet: a window of `parent`
// titled `title`, with an endless bar and Cancel. It is not modal (see
// above), and `hold`, the wait's, lets its input through. Every wait's box
// is made here: the load's and the filter helper's start.
std::unique_ptr<QProgressDialog> NewWaitBox(QWidget* parent, TDocumentHold& hold, const QString& name,
                                            const QString& title);

class TLoadWait {
 public:
  // `label` is the box's text ("Reading photo.emf...", ReadingLabel). The
  // box is a window of `parent`, which should be the window the user
  // works in (the browser for its OK), or Qt would hold its input off.
  TLoadWait(QWidget* parent, const QString& label);
  ~TLoadWait();
  TLoadWait(const TLoadWait&) = delete;
  TLoadWait& operator=(const TLoadWait&) = delete;

  // Called as the load goes on: processes the events due; true once the
  // user asked the load to stop.
  bool Poll();
  bool Cancelled() const { return cancelled_; }

 private:
  QWidget* parent_;
  QString label_;
  THourglass hourglass_{true};
  TDocumentHold hold_;
  QElapsedTimer clock_;
  // When events were last processed; -1: never, and the first call does
  // (a key pressed as the wait began is seen at once).
  qint64 lastEvents_ = -1;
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
// The same with the box's whole text; with `hook` (a wait hook of the
// thread, as SANE's: lf::SaneWaitHook), the load's waits outside its
// progress calls are the wait's too.
TLoadEnd RunLoadLabelled(TViruzIvIO& io, std::function<bool()>* hook, QWidget* parent, const QString& label,
                         const std::function<void()>& load);

// Runs `work` under a TLoadWait that `hook`, the wait hook of a load the
// caller holds no component of (ClipboardReadWait), asks for the time of
// the run: true when the user stopped it.
bool RunWaiting(std::function<bool()>& hook, QWidget* parent, const QString& what, const std::function<void()>& work);
// The same with the box's whole text (a wait that reads no file: "Looking
// for scanners...").
bool RunWaitingLabelled(std::function<bool()>& hook, QWidget* parent, const QString& label,
                        const std::function<void()>& work);
